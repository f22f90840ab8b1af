#include "core/common/runtime/buffer_handle.h"

#include <algorithm>

#include "core/common/runtime/copy_bytes.h"
#include "core/common/runtime/immortal.h"

namespace vemo {

buffer_handle buffer_handle::allocate(std::uint32_t capacity, std::uint32_t headroom)
{
    return buffer_handle(packet_buffer::allocate(packet_buffer::origin::heap, capacity, headroom));
}

buffer_handle buffer_handle::copy_of(byte_view bytes, std::uint32_t offset)
{
    buffer_handle copy = allocate(offset + static_cast<std::uint32_t>(bytes.size()));
    copy.set_offset(static_cast<std::int32_t>(offset));
    copy.set_size(bytes.size());
    copy_bytes(bytes, copy.data());
    return copy;
}

buffer_handle buffer_handle::wrap(void* data, std::uint32_t capacity, release_callback on_release, void* user)
{
    return buffer_handle(packet_buffer::wrap(data, capacity, on_release, user));
}

const buffer_handle& buffer_handle::null_handle()
{
    static immortal<buffer_handle> empty;
    return *empty;
}

buffer_handle buffer_handle::clone() const
{
    // A view that starts in the head-room needs that much head-room in the copy too.
    const std::int32_t first = std::min(m_offset, 0);
    buffer_handle copy = allocate(capacity(), static_cast<std::uint32_t>(-first));
    const std::uint8_t* source = m_buffer->m_data;
    std::copy(source + first, source + static_cast<std::int32_t>(m_buffer->m_length), copy.data() + first);
    copy.m_buffer->m_length = m_buffer->m_length;
    copy.m_offset = m_offset;
    copy.copy_marks_from(*this);
    return copy;
}

}  // namespace vemo
