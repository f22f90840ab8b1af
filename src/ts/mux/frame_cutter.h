/// Cuts one frame into transport-stream packets, as a PES packet or as a section. It lives on the muxer's
/// stack for that one frame, refers to the frame's bytes, and allocates nothing.
#pragma once

#include "ts/mux/mux_time.h"

namespace vemo {

class frame_cutter {
public:
    struct frame {
        std::uint16_t pid = 0;
        /// Without one, the frame is a section.
        std::optional<std::uint8_t> stream_id;
        /// A DTS is written only together with a PTS.
        optional_time pts;
        optional_time dts;
        bool discontinuity = false;
        /// A few bytes that go in front of the frame.
        byte_view prefix;
        byte_view bytes;
    };

    explicit frame_cutter(const frame& input) : m_frame(input), m_rest(input.bytes) {}

    /// Whether PES_packet_length can tell the frame's size. Video and sections do not need it to.
    bool length_fits() const;
    bool at_start() const { return m_at_start; }
    bool done() const { return m_rest.empty(); }
    std::uint16_t pid() const { return m_frame.pid; }

    /// Writes the next packet with a continuity counter of 0, and with a PCR (in 27 MHz units) if one is
    /// given.
    void gen_ts_packet(std::uint8_t* packet, std::optional<std::int64_t> pcr);

private:
    std::size_t timestamps_size() const;
    std::size_t pes_packet_length() const;
    std::uint8_t* write_pes_header(std::uint8_t* header) const;
    void write_section_start(std::uint8_t* payload);
    std::uint8_t* take_bytes(std::uint8_t* to, std::size_t count);

    const frame m_frame;
    byte_view m_rest;
    bool m_at_start = true;
};

}  // namespace vemo
