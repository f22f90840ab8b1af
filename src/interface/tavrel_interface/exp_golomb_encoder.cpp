/*
 * Shifts bits into one pending byte and appends it to the data once it holds eight, so data()
 * lacks an unfinished byte until align() or further writes complete it.
 */
#include "interface/tavrel_interface/exp_golomb_encoder.h"

#include "core/common/runtime/logger.h"
#include "ts/toolkit/crc32.h"

namespace vemo {

void exp_golomb_encoder::write_bits(std::uint64_t value, unsigned count)
{
    while (count-- > 0) {
        // Writing the value 5 with a count of 3 shifts in 1, 0, 1.
        m_pending = static_cast<std::uint8_t>(m_pending << 1 | (value >> count & 1));
        if (++m_pending_bits < 8) continue;
        m_data.push_back(m_pending);
        m_pending_bits = 0;
    }
}

void exp_golomb_encoder::write_bytes(byte_view bytes)
{
    for (const std::uint8_t byte : bytes) write_bits(byte, 8);
}

void exp_golomb_encoder::align()
{
    if (m_pending_bits > 0) write_bits(0, 8 - m_pending_bits);
}

bool exp_golomb_encoder::write_crc32(std::size_t begin, std::size_t length)
{
    if (begin > m_data.size()) return false;
    // Subtracting from the size, where begin + length could overflow, keeps the test right for
    // huge lengths.
    if (length > m_data.size() - begin) {
        VEMO_LOG(error, general) << "exp_golomb_encoder::write_crc32 - data_size (" << length
                                 << ") > m_data_size (" << m_data.size() << "). begin=" << begin;
        return false;
    }
    align();
    // The sum is taken before write_bits() appends, while the view of the data is still valid.
    write_bits(crc32_mpeg2(data().subspan(begin, length)), 32);
    return true;
}

}  // namespace vemo
