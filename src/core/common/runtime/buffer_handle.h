#pragma once

#include <utility>

#include "core/common/runtime/bytes.h"
#include "core/common/runtime/packet_buffer.h"

namespace vemo {

/// One reference to a packet_buffer, and an offset at which this handle's view of it starts. Moving the
/// offset puts a header in front of a payload, or steps over one, without copying.
///
/// The offset belongs to the handle; the length and the marks belong to the buffer and are shared by all
/// its handles. Different handles to one buffer may be used on different threads. An empty handle means
/// "no buffer", and none of the accessors may be called on it.
class buffer_handle {
public:
    buffer_handle() = default;

    /// A new heap buffer of length 0, with `headroom` further bytes in front that negative offsets reach.
    static buffer_handle allocate(std::uint32_t capacity, std::uint32_t headroom = 0);
    /// A new heap buffer that holds `bytes` at offset `offset`.
    static buffer_handle copy_of(byte_view bytes, std::uint32_t offset = 0);
    /// A buffer of length 0 over outside memory. `on_release`, if any, is called when the last handle goes.
    static buffer_handle wrap(void* data, std::uint32_t capacity, release_callback on_release, void* user);
    /// For functions that must return "no buffer" by reference.
    static const buffer_handle& null_handle();

    buffer_handle(const buffer_handle& other) noexcept : m_buffer(other.m_buffer), m_offset(other.m_offset)
    {
        if (m_buffer) m_buffer->add_reference();
    }

    buffer_handle(buffer_handle&& other) noexcept
        : m_buffer(std::exchange(other.m_buffer, nullptr)), m_offset(other.m_offset)
    {}

    buffer_handle& operator=(buffer_handle other) noexcept
    {
        std::swap(m_buffer, other.m_buffer);
        m_offset = other.m_offset;
        return *this;
    }

    ~buffer_handle() { reset(); }

    void reset() noexcept
    {
        if (m_buffer) std::exchange(m_buffer, nullptr)->release();
    }

    explicit operator bool() const noexcept { return m_buffer != nullptr; }

    std::uint8_t* data() const noexcept { return m_buffer->m_data + m_offset; }
    std::uint32_t size() const noexcept { return m_buffer->m_length - m_offset; }
    byte_span bytes() const noexcept { return {data(), size()}; }
    /// The caller keeps `size` within room().
    void set_size(std::size_t size) noexcept
    {
        m_buffer->m_length = static_cast<std::uint32_t>(size) + m_offset;
    }

    /// The whole buffer's capacity, whatever the offset.
    std::uint32_t capacity() const noexcept { return m_buffer->m_capacity; }
    /// The bytes from data() to the end of the buffer, in use or not.
    std::uint32_t room() const noexcept { return m_buffer->m_capacity - m_offset; }
    byte_span space() const noexcept { return {data(), room()}; }
    /// The bytes in front of data() by which the offset can move back.
    std::uint32_t front_room() const noexcept { return m_buffer->m_headroom + m_offset; }

    std::int32_t offset() const noexcept { return m_offset; }
    /// Moves the start of the view; its end stays. A negative offset reaches into the head-room.
    void set_offset(std::int32_t offset) noexcept { m_offset = offset; }

    /// Set on the buffer that follows a jump or a restart of the input.
    bool discontinuity() const noexcept { return m_buffer->m_discontinuity; }
    void set_discontinuity(bool value) noexcept { m_buffer->m_discontinuity = value; }
    bool mark2() const noexcept { return m_buffer->m_mark2; }
    void set_mark2(bool value) noexcept { m_buffer->m_mark2 = value; }
    void copy_marks_from(const buffer_handle& other) noexcept
    {
        set_discontinuity(other.discontinuity());
        set_mark2(other.mark2());
    }

    /// An independent heap copy of the whole buffer, with the same capacity, offset, length and marks.
    buffer_handle clone() const;

private:
    friend class chunked_buffer_pool;
    friend class dynamic_buffer_pool;

    /// Adopts the reference that a new or newly claimed buffer is born with.
    explicit buffer_handle(packet_buffer* buffer) noexcept : m_buffer(buffer) {}

    packet_buffer* m_buffer = nullptr;
    std::int32_t m_offset = 0;
};

}  // namespace vemo
