#pragma once

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include "core/common/runtime/bytes.h"

namespace vemo {

/// A text of at most 128 characters, held inline and zero-padded as it travels in control messages.
/// A full field has no terminator. Comparisons are those of unsigned bytes. A value.
class fixed_text {
public:
    static constexpr std::size_t capacity = 128;

    fixed_text() = default;
    explicit fixed_text(std::string_view text) { set(text); }

    /// Keeps what comes before the first zero character, up to the capacity.
    void set(std::string_view text)
    {
        text = text.substr(0, std::min(text.find('\0'), capacity));
        clear();
        std::ranges::copy(bytes_of(text), m_field.begin());
    }

    void clear() { m_field.fill(0); }
    bool has_content() const { return m_field[0] != 0; }

    std::string_view view() const { return text_of({m_field.begin(), std::ranges::find(m_field, 0)}); }
    std::string to_string() const { return std::string(view()); }
    /// All 128 bytes, padding included.
    byte_view field() const { return m_field; }
    /// Copies as much of the field as fits, padding included, and adds no terminator.
    void copy_to(byte_span destination) const
    {
        std::copy_n(m_field.begin(), std::min(destination.size(), capacity), destination.begin());
    }

    auto operator<=>(const fixed_text&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const fixed_text& text) { return out << text.view(); }

private:
    std::array<std::uint8_t, capacity> m_field{};
};

/// Who a sender or a server says it is.
class id_text : public fixed_text {
public:
    using fixed_text::fixed_text;
};

/// The user of an upload.
class user_id_text : public id_text {
public:
    using id_text::id_text;
};

/// The password of a stream or an upload, which is why it cannot be written to a log line.
class stream_key_text : public fixed_text {
public:
    using fixed_text::fixed_text;

    friend std::ostream& operator<<(std::ostream&, const stream_key_text&) = delete;
};

}  // namespace vemo
