#pragma once

#include "core/common/protocol/media_header.h"
#include "reliability/fec/fec_header.h"

namespace vemo {

/// How a FEC transmitter reads media headers and writes FEC headers, which depends on the width of the
/// stream's sequence numbers. Owned by the transmitter; it has no state.
class fec_header_format {
public:
    virtual ~fec_header_format() = default;

    virtual uint32_t get_sequence(const uint8_t* media) const = 0;
    virtual void write_fec_header(uint8_t* packet, const fec_header& header) const = 0;
};

class fec_header_format_16bit final : public fec_header_format {
public:
    uint32_t get_sequence(const uint8_t* media) const override { return media_header::sequence_16(media); }
    void write_fec_header(uint8_t* packet, const fec_header& header) const override { header.write(packet); }
};

/// Adds bits 16-19 of the first sequence number, in byte 10.
class fec_header_format_20bit final : public fec_header_format {
public:
    uint32_t get_sequence(const uint8_t* media) const override { return media_header::sequence_20(media); }

    void write_fec_header(uint8_t* packet, const fec_header& header) const override
    {
        header.write(packet);
        packet[10] = header.first_sequence >> 16 & 0x0F;
    }
};

}  // namespace vemo
