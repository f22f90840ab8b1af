#pragma once

#include "core/common/runtime/fragment_list.h"
#include "sinks/base/ts_accumulator.h"

#include <optional>
#include <string>

namespace vemo {

class ts_compressor;

/// Regroups a stream's payloads into datagrams for a custom MTU, without copying them. The datagrams are
/// numbered anew, and their timestamps are interpolated between those of the payloads.
///
/// Owned by the network sink; every call is made under the sink mutex.
class packet_accumulator {
public:
    /// Gets each datagram: its one-byte source header, its payload, its sequence number and its timestamp.
    using output = std::function<void(std::uint8_t, const fragment_list&, std::uint32_t, std::uint32_t)>;

    struct options {
        std::string id{};    ///< For the log.
        int byte_limit = 0;  ///< Of a datagram's payload; at least one transport-stream packet.
        int delay_ms = 0;
    };

    /// The compressor must outlive this object.
    packet_accumulator(options settings, ts_compressor& compressor, output send);

    /// Takes an uncompressed payload. It is compressed again, piece by piece, if `flags` say that it was.
    void add(const buffer_handle& payload, std::uint8_t flags, std::uint32_t sequence,
             std::uint32_t timestamp);
    /// Sends what has waited for longer than the delay.
    void flush_if_due();

private:
    /// The datagram that is being put together.
    struct datagram {
        fragment_list payload;
        std::uint8_t flags = 0;
        std::uint32_t start_time = 0;
        std::uint32_t end_time = 0;
    };

    void compress(accumulated_data& piece);
    void buffer_ready(std::span<const accumulated_data> pieces, delivery_status status);
    bool must_break(const datagram& gathered, const accumulated_data& next) const;
    void send(datagram& gathered);
    std::uint32_t delay_ticks() const;

    const options m_options;
    ts_compressor& m_compressor;
    const output m_send;
    ts_accumulator m_pieces;
    std::optional<std::uint32_t> m_ts_base;  ///< The timestamp of the last payload.
    std::uint32_t m_sequence = 0;
};

}  // namespace vemo
