#pragma once

// The numbers that name control messages and their results. Both enums are unscoped: they are compared with
// numbers from the wire, which may hold any value, and log lines print them as numbers.

#include <cstdint>

namespace vemo {

enum message_id : std::uint32_t {
    V2_PAUSE = 104,
    V2_RESUME = 105,
    V2_MULTICAST_CONFIG = 115,
    V2_MULTICAST_STOP = 118,
    V2_SET_PLAYRATE = 119,
    V2_VALUE_LIST = 121,
    V2_MIGRATE_REQUEST = 124,
    V2_KEEP_ALIVE_2 = 200,
    V2_PUSH_SOURCE_2 = 202,  ///< The connect request of a plain stream and of a file upload.
    V2_P2P_TARGET = 203,
    V2_SOURCE_UPDATE = 204,
    V2_DISCONNECT = 206,
    V2_STOP_ON_DROP = 208,
    V2_RESERVED_209 = 209,  ///< Never sent; a reply that carries it only counts as a sign of life.
    V2_KEY_EXCHANGE = 212,
    V2_PUSH_SOURCE_BONDED_MASTER = 217,  ///< The connect request of the first link of a bonded stream.
    V2_PUSH_SOURCE_BONDED_SLAVE = 218,   ///< The connect request of every further link.
    V2_P2P_KEEP_ALIVE = 220,
    V2_P2P_BROADCAST = 222,
    V2_PUSH_SOURCE_MULTI_STREAM = 223,  ///< The connect request of a source that counts several streams.
    V2_PUSH_SOURCE_MULTIPLEXED = 224,   ///< The connect request of a session to which streams are added.
    V2_ADD_MULTIPLEXED_STREAM = 231,
    V2_ALT_KEEP_ALIVE = 233,
    V2_FILTER_BY_PTS = 240,
    V2_PORT_TEST_NEW = 241,
    V2_MULTICAST_TARGET = 242,
    V2_CONFIG_MAX_LIMIT = 243,
    V2_CUSTOM_MESSAGE = 270,
    V2_REFLECTOR_CONFIG = 703,
};

/// True for the five ids of the connect request and of its reply.
constexpr bool is_connect_message(message_id id)
{
    return id == V2_PUSH_SOURCE_2 || id == V2_PUSH_SOURCE_MULTI_STREAM || id == V2_PUSH_SOURCE_MULTIPLEXED ||
           id == V2_PUSH_SOURCE_BONDED_MASTER || id == V2_PUSH_SOURCE_BONDED_SLAVE;
}

/// The status of a reply. A short reply accepts with PROTOCOL_OK and refuses with
/// PROTOCOL_NOT_SUPPORTED_ERROR.
enum protocol_result : std::int32_t {
    PROTOCOL_OK = 0,
    PROTOCOL_ERROR = 1,
    PROTOCOL_PID_ERROR = 2,
    PROTOCOL_SERVER_FULL_ERROR = 3,
    PROTOCOL_NOT_SUPPORTED_ERROR = 4,
    PROTOCOL_BUSY_ERROR = 5,
    PROTOCOL_QOS_ERROR = 6,
    PROTOCOL_REDIRECT_ERROR = 7,
    PROTOCOL_ALREADY_CONNECTED = 8,
    PROTOCOL_AUTHENTICATION_ERROR = 9,
    PROTOCOL_NOT_FOUND = 10,
    PROTOCOL_ADAPTIVE = 12,
};

/// The enumerator's own name, or "PROTOCOL_UNKNOWN".
const char* protocol_result_name(std::int32_t result);

}  // namespace vemo
