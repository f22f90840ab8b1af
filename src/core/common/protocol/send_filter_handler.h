#pragma once

#include <cstdint>
#include <optional>

namespace vemo {

class buffer_handle;
class fragment_list;

enum class send_result : std::uint8_t {
    failed = 0,
    sent = 1,
    refused = 2,  ///< Held back on purpose, by the limiter for example; not a failure.
};

struct send_options {
    /// For new media, the 90 kHz time that the filter stamped into the header, if it did; for a resend, the
    /// time of the request in ms.
    std::optional<std::uint64_t> time{};
};

/// A sink as its send filter sees it: the stage that puts finished packets on the wire. The sink owns the
/// filter, and every call is made under the sink mutex.
class send_filter_handler {
public:
    /// Sends `header` and `payload` as one datagram. The header is empty when the payload starts with its
    /// own.
    virtual send_result send_qos_packet(const buffer_handle& header, const buffer_handle& payload,
                                        bool resend, const send_options& options) = 0;

    /// The same for a packet that is held in fragments.
    virtual send_result send_qos_packet(const fragment_list& packet, bool resend,
                                        const send_options& options) = 0;

    /// The server has confirmed an upload up to this sequence number.
    virtual void update_last_good(std::uint32_t /*sequence*/) {}

protected:
    ~send_filter_handler() = default;
};

/// The same interface by its name on the sink's side.
using qos_packet_sender = send_filter_handler;

}  // namespace vemo
