#pragma once

#include "core/common/protocol/media_header.h"
#include "reliability/fec/fec_block.h"
#include "reliability/fec/fec_header.h"

namespace vemo {

/// How a FEC transmitter reads media headers and writes FEC headers, which depends on the width of the
/// stream's sequence numbers. Owned by the transmitter; it has no state.
class fec_header_format {
public:
    virtual ~fec_header_format() = default;

    /// Reads the sequence numbers of the first and the last media packet of a block that is not empty.
    void get_block_range(uint32_t& first, uint32_t& last, const fec_block& block) const
    {
        first = get_sequence(block.first_header());
        last = get_sequence(block.last_header());
    }

    virtual void write_fec_header(uint8_t* packet, const fec_header& header) const = 0;

private:
    virtual uint32_t get_sequence(const uint8_t* media) const = 0;
};

class fec_header_format_16bit final : public fec_header_format {
public:
    void write_fec_header(uint8_t* packet, const fec_header& header) const override { header.write(packet); }

private:
    uint32_t get_sequence(const uint8_t* media) const override { return media_header::sequence_16(media); }
};

/// Adds bits 16-19 of the first sequence number, in byte 10.
class fec_header_format_20bit final : public fec_header_format {
public:
    void write_fec_header(uint8_t* packet, const fec_header& header) const override
    {
        header.write(packet);
        packet[10] = header.first_sequence >> 16 & 0x0F;
    }

private:
    uint32_t get_sequence(const uint8_t* media) const override { return media_header::sequence_20(media); }
};

}  // namespace vemo
