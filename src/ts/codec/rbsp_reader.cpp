/*
 * Takes bits from the highest of each byte down and drops emulation-prevention bytes as it crosses
 * byte borders. The public reads go through take_bits and take_code, which only report failure;
 * fail() then marks the reader as spent and supplies the 0 that the caller gets.
 */
#include "ts/codec/rbsp_reader.h"

#include "core/common/runtime/logger.h"

#include <algorithm>

namespace vemo {
namespace {

constexpr std::uint8_t emulation_prevention_byte = 0x03;
// With 31 zeros the largest value is 2^32 - 2; one more zero would overflow 32 bits.
constexpr unsigned max_leading_zeros = 31;

}  // namespace

std::uint32_t rbsp_reader::read_bits(unsigned count, location where)
{
    std::uint32_t value = 0;
    return take_bits(count, value) ? value : fail("read_bits", where);
}

void rbsp_reader::skip_bits(std::size_t count, location where)
{
    // Skipping goes through read_bits so that emulation-prevention bytes are not counted, and it
    // stops at the first failure, however large `count` is.
    while (count > 0 && m_ok) {
        const auto step = static_cast<unsigned>(std::min<std::size_t>(count, 32));
        read_bits(step, where);
        count -= step;
    }
}

std::uint32_t rbsp_reader::exp_golomb_code(location where)
{
    std::uint32_t code = 0;
    return take_code(code) ? code : fail("exp_golomb_code", where);
}

std::int32_t rbsp_reader::signed_exp_golomb_code(location where)
{
    std::uint32_t code = 0;
    if (!take_code(code)) return static_cast<std::int32_t>(fail("signed_exp_golomb_code", where));
    const auto half = static_cast<std::int32_t>(code / 2);
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    return code % 2 != 0 ? half + 1 : -half;
}

void rbsp_reader::skip_exp_golomb_codes(std::uint64_t count, location where)
{
    for (; count > 0 && m_ok; --count) exp_golomb_code(where);
}

bool rbsp_reader::take_bits(unsigned count, std::uint32_t& value)
{
    value = 0;
    while (count > 0) {
        if (!m_ok || m_position >= m_data.size()) return false;
        const unsigned available = static_cast<unsigned>(m_bit) + 1;
        const unsigned taken = std::min(count, available);
        // Takes what the current byte still has, up to `count`: 5 bits from bit 2 are 3 from this
        // byte and 2 from the next.
        value = value << taken | (m_data[m_position] >> (available - taken) & ((1u << taken) - 1));
        count -= taken;
        m_bit -= static_cast<int>(taken);
        if (m_bit < 0) next_byte();
    }
    return true;
}

bool rbsp_reader::take_code(std::uint32_t& value)
{
    for (unsigned zeros = 0; zeros <= max_leading_zeros; ++zeros) {
        if (!take_bits(1, value)) return false;
        if (value == 0) continue;
        // For 00101, two zeros and the 1 are followed by 01, so the value is 1 + 3 = 4. With no
        // zeros, this call resets `value` to 0.
        if (!take_bits(zeros, value)) return false;
        value += (1u << zeros) - 1;
        return true;
    }
    return false;
}

void rbsp_reader::next_byte()
{
    m_bit = 7;
    ++m_position;
    // The bytes 00 00 03 01 are read as 00 00 01. The raw data are compared, so zeros in front of
    // the reader's start count too.
    if (m_position >= 2 && m_position < m_data.size() && m_data[m_position] == emulation_prevention_byte &&
        m_data[m_position - 1] == 0 && m_data[m_position - 2] == 0)
        ++m_position;
}

std::uint32_t rbsp_reader::fail(const char* read, location where)
{
    // The exchange lets only the first failure write a warning.
    if (std::exchange(m_ok, false))
        VEMO_LOG(warning, muxer) << "ts_tools::" << read << " failed " << m_operation << ":" << where.line();
    return 0;
}

}  // namespace vemo
