#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace vemo {

class buffer_handle;
class data_source;

/// What a source says about a packet that it delivers. Times are in 90 kHz ticks.
struct source_packet_info {
    std::int32_t sequence = -1;   ///< -1 leaves the numbering to the consumer.
    std::uint32_t timestamp = 0;  ///< 31 bits.
    std::uint8_t flags = 0;
    std::optional<std::uint64_t> send_time{};  ///< Increases from packet to packet.
    std::optional<std::uint64_t> max_send_time{};
};

/// Takes the packets of a source. The source does not own it, unless it was handed over with
/// data_source::own_consumer. Calls come on whichever thread delivers the source's data, normally the host's.
class source_consumer {
public:
    virtual ~source_consumer() = default;

    /// `extra` is empty, or the same payload neither compressed nor encrypted. False refuses the packet.
    virtual bool put_packet(const buffer_handle& packet, const buffer_handle& extra,
                            const source_packet_info& info) = 0;

    /// One of the source's event flags went up or came down.
    virtual void on_source_flag_changed(const std::shared_ptr<data_source>&, std::uint32_t /*bit*/,
                                        bool /*set*/)
    {}
};

}  // namespace vemo
