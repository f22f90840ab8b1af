#pragma once

#include <boost/container/small_vector.hpp>

#include "core/common/runtime/fragment.h"

namespace vemo {

/// One packet of up to 65535 bytes, held as slices of several buffers without copying them. Lists of up to
/// four fragments allocate nothing. A value that belongs to the thread which builds the packet.
class fragment_list {
public:
    fragment_list() = default;
    /// Puts a header in front of a packet.
    fragment_list(fragment leading, const fragment_list& rest);

    /// An empty fragment is left out.
    void append(fragment piece);
    void clear();

    bool empty() const { return m_fragments.empty(); }
    /// The packet's size in bytes.
    std::uint16_t total() const { return m_total; }
    std::size_t count() const { return m_fragments.size(); }
    const fragment& front() const { return m_fragments.front(); }
    const fragment* begin() const { return m_fragments.data(); }
    const fragment* end() const { return begin() + count(); }

    /// The bytes from `offset` to the end of the fragment that holds it; empty beyond the packet.
    byte_span locate(std::size_t offset) const;
    /// False, with nothing copied, when the range is not within the packet.
    bool copy_out(std::uint8_t* destination, std::size_t offset, std::size_t length) const;
    /// The packet in one new buffer, at offset `headroom`; an empty handle for an empty list.
    buffer_handle flatten(std::uint32_t headroom, std::uint32_t min_capacity) const;

private:
    boost::container::small_vector<fragment, 4> m_fragments;
    std::uint16_t m_total = 0;
};

}  // namespace vemo
