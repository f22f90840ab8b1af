/// The base of the PES and section writers: sets big-endian bit fields in place and keeps the bits around
/// them.
///
/// A writer is a view that lives for a few statements. Its maker provides room for every field it writes;
/// over a null pointer it does nothing.
#pragma once

#include "core/common/runtime/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vemo {

class field_writer {
protected:
    explicit field_writer(std::uint8_t* start) : m_start(start) {}

    std::uint8_t get8(std::size_t offset) const { return m_start ? m_start[offset] : std::uint8_t{0}; }

    void put8(std::size_t offset, unsigned value, unsigned mask = 0xFF)
    {
        if (m_start) m_start[offset] = static_cast<std::uint8_t>((m_start[offset] & ~mask) | (value & mask));
    }

    void put16(std::size_t offset, unsigned value, unsigned mask = 0xFFFF)
    {
        put8(offset, value >> 8, mask >> 8);
        put8(offset + 1, value, mask & 0xFF);
    }

    void put32(std::size_t offset, std::uint32_t value)
    {
        put16(offset, value >> 16);
        put16(offset + 2, value);
    }

    void put_bytes(std::size_t offset, byte_view bytes)
    {
        if (m_start) std::ranges::copy(bytes, m_start + offset);
    }

private:
    std::uint8_t* m_start;
};

}  // namespace vemo
