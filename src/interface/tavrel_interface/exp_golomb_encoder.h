/// Writes bit fields, the highest bit first, into bytes that grow as needed. A plain value.
#pragma once

#include <vector>

#include "core/common/runtime/bytes.h"

namespace vemo {

class exp_golomb_encoder {
public:
    explicit exp_golomb_encoder(std::size_t reserved_bytes = 0) { m_data.reserve(reserved_bytes); }

    /// The low `count` bits of the value; 64 at most.
    void write_bits(std::uint64_t value, unsigned count);
    void write_flag(bool flag) { write_bits(flag, 1); }
    /// Reserved bits, which are ones.
    void write_ones(unsigned count) { write_bits(~std::uint64_t{0}, count); }
    void write_bytes(byte_view bytes);
    /// Completes an unfinished byte with zeros.
    void align();
    /// Aligns, and appends the CRC-32/MPEG-2 of a range of data(). False when the range is not all there.
    bool write_crc32(std::size_t begin, std::size_t length);

    /// The finished bytes.
    byte_view data() const { return m_data; }

private:
    std::vector<std::uint8_t> m_data;
    std::uint8_t m_pending = 0;
    unsigned m_pending_bits = 0;
};

}  // namespace vemo
