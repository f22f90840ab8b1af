#pragma once

#include <algorithm>

#include "core/common/runtime/bytes.h"

namespace vemo {

/// Writes fields into memory of a fixed capacity. A field that does not fit is not written and fails the
/// writer for good, so an encoder writes all its fields and asks ok() once. A cheap value; owns nothing.
class byte_writer {
public:
    explicit byte_writer(byte_span space) : m_space(space) {}

    bool ok() const { return m_ok; }
    std::size_t size() const { return m_size; }
    std::size_t remaining() const { return m_space.size() - m_size; }
    byte_span written() const { return m_space.first(m_size); }

    /// Little-endian, the order of the control protocol.
    template <wire_integer T>
    void write(T value)
    {
        if (const byte_span field = reserve(sizeof(T)); m_ok) store_le(field.data(), value);
    }

    template <wire_integer T>
    void write_be(T value)
    {
        if (const byte_span field = reserve(sizeof(T)); m_ok) store_be(field.data(), value);
    }

    void write_bytes(byte_view bytes)
    {
        if (const byte_span field = reserve(bytes.size()); m_ok) std::ranges::copy(bytes, field.begin());
    }

    void fill(std::size_t count, std::uint8_t value = 0) { std::ranges::fill(reserve(count), value); }

    /// A u16 length and the bytes.
    void write_list(byte_view bytes)
    {
        write_length(bytes.size());
        write_bytes(bytes);
    }

    /// Exactly `width` bytes: the text up to its first NUL, then zeros. A longer text fails the writer.
    void write_fixed_text(std::size_t width, std::string_view text)
    {
        text = text.substr(0, text.find('\0'));
        if (text.size() > width) return fail();
        write_bytes(bytes_of(text));
        fill(width - text.size());
    }

    /// A u16 length and the characters; those behind a NUL are written as zeros.
    void write_text(std::string_view text)
    {
        write_length(text.size());
        write_fixed_text(text.size(), text);
    }

    /// Overwrites a little-endian field written earlier, such as a length that is known only at the end.
    template <wire_integer T>
    void patch(std::size_t position, T value)
    {
        if (position + sizeof(T) > m_size) return fail();
        store_le(m_space.data() + position, value);
    }

    /// Claims the next `count` bytes for the caller to fill; empty when they do not fit.
    byte_span reserve(std::size_t count)
    {
        if (count > remaining()) fail();
        if (!m_ok) return {};
        m_size += count;
        return m_space.subspan(m_size - count, count);
    }

    /// For an encoder that meets a value which its field cannot hold.
    void fail() { m_ok = false; }

private:
    void write_length(std::size_t length)
    {
        if (length > UINT16_MAX) fail();
        write(static_cast<std::uint16_t>(length));
    }

    byte_span m_space;
    std::size_t m_size = 0;
    bool m_ok = true;
};

}  // namespace vemo
