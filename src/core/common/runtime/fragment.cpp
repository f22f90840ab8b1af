/*
 * Builds slices by moving a handle's offset and keeping a size beside it, and turns a slice back
 * into a handle by wrapping its bytes.
 */
#include "core/common/runtime/fragment.h"

#include <algorithm>

namespace vemo {

fragment::fragment(buffer_handle whole) : m_handle(std::move(whole))
{
    if (!m_handle) return;
    m_size = static_cast<std::uint16_t>(m_handle.size());
    // A negative offset counts as no headroom; the cast alone would turn -1 into 65535.
    m_headroom = static_cast<std::uint16_t>(std::max(m_handle.offset(), 0));
}

fragment::fragment(buffer_handle source, std::size_t offset, std::size_t size) : m_handle(std::move(source))
{
    if (!m_handle) return;
    m_size = static_cast<std::uint16_t>(size);
    // Offsets add up: a slice at 8 within a slice at 12 begins at 20.
    m_handle.set_offset(m_handle.offset() + static_cast<std::int32_t>(offset));
}

fragment::fragment(const fragment& source, std::size_t offset, std::size_t size)
    : fragment(source.m_handle, offset, size)
{}

buffer_handle fragment::to_handle() const
{
    if (!m_handle || m_handle.size() == m_size) return m_handle;

    auto keep_alive = std::make_unique<buffer_handle>(m_handle);
    const release_callback drop = [](void*, std::uint32_t, void* kept) {
        delete static_cast<buffer_handle*>(kept);
    };
    buffer_handle exact = buffer_handle::wrap(data(), m_size, drop, keep_alive.get());
    // Ownership passes to the wrapper's callback only after wrap() has returned, so a throw there
    // still frees the copied handle.
    static_cast<void>(keep_alive.release());
    exact.set_size(m_size);
    exact.copy_marks_from(m_handle);
    return exact;
}

}  // namespace vemo
