#pragma once

// The plain values that pass between a bonded sink and its owner.

#include "core/common/protocol/certificate_details.h"
#include "core/common/runtime/status_code.h"
#include "sinks/base/sink_types.h"

#include <ctime>
#include <memory>
#include <ostream>
#include <string>

namespace vemo {

class UDPNetwork;

/// Where one link comes from and where it goes.
struct link_target {
    std::string server_host{};
    std::uint16_t server_port = 0;
    std::string local_nic{};       ///< The address to bind to.
    std::string local_name{};      ///< The device to bind to, or empty.
    std::uint16_t local_port = 0;  ///< 0 lets the link choose.

    bool backup = false;            ///< The link gets only the packets that the others refuse.
    std::uint32_t max_bitrate = 0;  ///< In bits/s; 0 derives it from the stream's packet rate.
    std::string label{};            ///< The link's id, under which the server knows it too.

    /// Whether one link can serve both targets without connecting again.
    bool same_path(const link_target& other) const
    {
        return server_host == other.server_host && server_port == other.server_port &&
               local_nic == other.local_nic && local_name == other.local_name &&
               local_port == other.local_port;
    }

    friend std::ostream& operator<<(std::ostream& out, const link_target& target)
    {
        return out << target.server_host << ':' << target.server_port << '@' << target.local_nic;
    }
};

struct link_config {
    link_target target{};
    std::shared_ptr<UDPNetwork> network{};  ///< For this link alone, and not started.
    std::string nic_name{};                 ///< What the status calls the interface.
};

struct link_status {
    link_target target{};
    std::string nic_name{};
    sink_state state = sink_state::idle;
    status_code status = status_code::none;
    std::int32_t connections = 0;
    std::time_t last_change = 0;         ///< When the link was made or last connected.
    std::int64_t connected_seconds = 0;  ///< 0 unless it is connected.
    std::string server_address{};        ///< As resolved.
    bool dtls_active = false;
    certificate_details certificate{};  ///< Only with `dtls_active`.
};

struct link_statistics {
    receiver_statistics received{};
    sink_statistics sender{};
    link_target target{};
    std::string nic_name{};
    std::int64_t uptime_seconds = 0;
};

}  // namespace vemo
