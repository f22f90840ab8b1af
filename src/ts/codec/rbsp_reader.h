/// Reads the bit fields of an H.264 or HEVC NAL unit, stepping over emulation-prevention bytes.
///
/// The first read that fails writes a warning and spends the reader: every later read gives 0. A parser
/// therefore reads like its syntax table and asks ok() at the end, and in every loop whose count it has read.
/// A cheap value; owns nothing.
#pragma once

#include "core/common/runtime/bytes.h"

#include <source_location>
#include <utility>

namespace vemo {

class rbsp_reader {
public:
    using location = std::source_location;

    /// Starts at the first bit of byte `position`. The warning of a failed read names `operation`.
    rbsp_reader(byte_view data, std::size_t position, const char* operation)
        : m_data(data), m_position(position), m_operation(operation)
    {}

    bool ok() const { return m_ok; }
    /// The byte that holds the next bit, and that bit, from 7 for the highest down to 0.
    std::size_t position() const { return m_position; }
    int bit_position() const { return m_bit; }
    /// Returns the name that was in use.
    const char* name_operation(const char* operation) { return std::exchange(m_operation, operation); }

    /// Up to 32 bits, the first of them the highest.
    std::uint32_t read_bits(unsigned count, location where = location::current());
    bool read_flag(location where = location::current()) { return read_bits(1, where) != 0; }
    void skip_bits(std::size_t count, location where = location::current());
    /// A code whose value does not fit 32 bits fails.
    std::uint32_t exp_golomb_code(location where = location::current());
    std::int32_t signed_exp_golomb_code(location where = location::current());
    /// Passes `count` codes, signed or not.
    void skip_exp_golomb_codes(std::uint64_t count, location where = location::current());

private:
    bool take_bits(unsigned count, std::uint32_t& value);
    bool take_code(std::uint32_t& value);
    void next_byte();
    std::uint32_t fail(const char* read, location where);

    byte_view m_data;
    std::size_t m_position;
    int m_bit = 7;
    bool m_ok = true;
    const char* m_operation;
};

}  // namespace vemo
