/// Shrinks datagram payloads of transport-stream packets, and restores them.
///
/// Up to seven whole packets are written one after the other without their sync bytes: a null packet as FF
/// FF, any other as its two PID bytes and the run-length code of the rest. Null packets come back in their
/// canonical form, not as they were sent. A payload that is not whole packets is written as EF FF and the
/// run-length code of all of it.
///
/// The compressor measures whether it pays, and while it does not it tries only one payload in 101. Each
/// source and sink owns its own and serialises the compressing calls; decompressing uses no state.
#pragma once

#include "core/common/runtime/fragment.h"

#include <optional>

namespace vemo {

class ts_compressor {
public:
    /// No payload, with what lies in front of it, is larger than this before or after compression.
    static constexpr std::uint32_t buffer_size = 1500;

    /// Short runs give up most of the gain, so that the stream's rate stays close to the uncompressed one.
    explicit ts_compressor(bool short_runs = false);

    /// A new buffer with the payload behind the same head-room. Empty when the payload is to be sent as it
    /// is: it would not shrink, was not tried, or would not read back as written.
    buffer_handle compress(const fragment& payload);
    buffer_handle compress_buffer(const buffer_handle& payload) { return compress(payload); }

    /// The same into the caller's buffer, whose offset and size are set on success. Allocates nothing.
    bool compress_to(const fragment& payload, buffer_handle& output);
    bool compress_buffer_to(const buffer_handle& payload, buffer_handle& output)
    {
        return compress_to(payload, output);
    }

    /// Restores the payload at the handle's offset into a new buffer, at the same offset and behind a copy of
    /// the header bytes in front of it. Empty when the payload is damaged.
    static buffer_handle decompress(const buffer_handle& packet);

    /// Restores a payload into `output` at offset `headroom`. Returns the input bytes that were read.
    static std::optional<std::size_t> decompress_to(const fragment& payload, std::uint32_t headroom,
                                                    buffer_handle& output);
    /// The same into a new buffer; empty when the payload is damaged.
    static buffer_handle decompress_to_new(const fragment& payload, std::uint32_t headroom);

private:
    static constexpr int trial_window = 100;
    static constexpr int steady_window = 10'000;

    std::optional<std::size_t> compress_packets(byte_view payload, byte_span output);
    std::optional<std::size_t> encode_packets(byte_view payload, byte_span output) const;
    std::optional<std::size_t> encode_whole(byte_view payload, byte_span output) const;
    bool worth_trying();
    void update_stats(std::size_t compressed_size, std::size_t raw_size);

    struct window {
        int size = trial_window;
        int payloads = 0;
        std::uint64_t compressed_bytes = 0;
        std::uint64_t raw_bytes = 0;
    };

    std::size_t m_max_run;
    window m_window;
    int m_skipped = 0;
    bool m_helps = true;
};

}  // namespace vemo
