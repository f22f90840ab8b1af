#pragma once

#include "core/common/runtime/buffer_handle.h"

namespace vemo {

/// A slice of a buffer, which it keeps alive. Unlike a handle it has a size of its own, so several
/// fragments can cover different parts of one buffer. A value; the caller keeps slices within their source.
class fragment {
public:
    fragment() = default;
    /// All that the handle sees.
    fragment(buffer_handle whole);
    fragment(buffer_handle source, std::size_t offset, std::size_t size);
    fragment(const fragment& source, std::size_t offset, std::size_t size);

    bool empty() const { return m_size == 0; }
    std::uint16_t size() const { return m_size; }
    std::uint8_t* data() const { return m_handle.data(); }
    byte_span bytes() const { return {data(), m_size}; }
    /// The free bytes in front of a whole-handle fragment. A slice has none: they belong to its neighbour.
    std::uint32_t headroom() const { return m_headroom; }

    /// A handle that covers exactly the slice. Allocates a small wrapper unless the slice reaches to the
    /// end of its buffer; never copies the bytes.
    buffer_handle to_handle() const;

private:
    buffer_handle m_handle;
    std::uint16_t m_size = 0;
    std::uint16_t m_headroom = 0;
};

}  // namespace vemo
