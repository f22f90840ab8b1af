#pragma once

#include <algorithm>
#include <string>

#include "core/common/runtime/bytes.h"

namespace vemo {

/// Reads fields from bytes that came from outside, and cannot run off their end. A field is read only when
/// all of it is there. Otherwise the output keeps its value and the reader is spent: every later read fails
/// too, so a short record keeps the defaults of all its remaining fields. A cheap value; owns nothing.
class byte_reader {
public:
    byte_reader() = default;
    byte_reader(byte_view bytes) : m_bytes(bytes) {}

    /// False once a read has failed.
    bool ok() const { return m_ok; }
    bool empty() const { return remaining() == 0; }
    std::size_t position() const { return m_position; }
    std::size_t remaining() const { return m_bytes.size() - m_position; }
    byte_view rest() const { return m_bytes.subspan(m_position); }

    /// Little-endian, the order of the control protocol.
    template <wire_integer T>
    bool read(T& value)
    {
        byte_view field;
        if (read_view(sizeof(T), field)) value = load_le<T>(field.data());
        return m_ok;
    }

    template <wire_integer T>
    bool read_be(T& value)
    {
        byte_view field;
        if (read_view(sizeof(T), field)) value = load_be<T>(field.data());
        return m_ok;
    }

    /// Fills all of `out`.
    bool read_bytes(byte_span out)
    {
        byte_view field;
        if (read_view(out.size(), field)) std::ranges::copy(field, out.begin());
        return m_ok;
    }

    /// Gives the next `count` bytes without copying them.
    bool read_view(std::size_t count, byte_view& out)
    {
        if (!m_ok || count > remaining()) return fail();
        out = m_bytes.subspan(m_position, count);
        m_position += count;
        return true;
    }

    /// A u16 length and that many bytes.
    bool read_list(byte_view& out)
    {
        std::uint16_t length = 0;
        return read(length) && read_view(length, out);
    }

    /// A field of `width` characters, taken up to its first NUL.
    bool read_fixed_text(std::size_t width, std::string& out)
    {
        byte_view field;
        if (read_view(width, field)) out.assign(field.begin(), std::ranges::find(field, 0));
        return m_ok;
    }

    /// A u16 length and that many characters, taken up to the first NUL.
    bool read_text(std::string& out)
    {
        std::uint16_t length = 0;
        return read(length) && read_fixed_text(length, out);
    }

    bool skip(std::size_t count)
    {
        byte_view skipped;
        return read_view(count, skipped);
    }

    /// Makes the bytes end after `count` more, unless they end sooner anyway.
    void limit(std::size_t count) { m_bytes = m_bytes.first(m_position + std::min(count, remaining())); }

    /// Reads the first byte of a block, which is the block's whole length, and makes the bytes end with it.
    void limit_to_length_byte()
    {
        std::uint8_t length = 0;
        if (read(length)) limit(length > 0 ? length - 1u : 0u);
    }

    /// Spends the reader. Always returns false.
    bool fail()
    {
        m_position = m_bytes.size();
        return m_ok = false;
    }

private:
    byte_view m_bytes;
    std::size_t m_position = 0;
    bool m_ok = true;
};

}  // namespace vemo
