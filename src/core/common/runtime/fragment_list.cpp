/*
 * Keeps a packet as an ordered list of slices with a running byte total, and finds or copies byte
 * ranges by walking the slices. flatten() sizes one buffer for headroom and packet, then fills it
 * through copy_out().
 */
#include "core/common/runtime/fragment_list.h"

#include <algorithm>

namespace vemo {

fragment_list::fragment_list(fragment leading, const fragment_list& rest)
{
    append(std::move(leading));
    for (const fragment& piece : rest) append(piece);
}

void fragment_list::append(fragment piece)
{
    if (piece.empty()) return;
    m_total += piece.size();
    m_fragments.push_back(std::move(piece));
}

void fragment_list::clear()
{
    m_fragments.clear();
    m_total = 0;
}

byte_span fragment_list::locate(std::size_t offset) const
{
    for (const fragment& piece : m_fragments) {
        if (offset < piece.size()) return piece.bytes().subspan(offset);
        offset -= piece.size();
    }
    return {};
}

bool fragment_list::copy_out(std::uint8_t* destination, std::size_t offset, std::size_t length) const
{
    // Subtracting, instead of adding offset and length, cannot overflow. With 100 bytes, offset 90
    // allows a length of 10 but not 11. Offset 0 is exempt so that copying nothing from an empty
    // list succeeds.
    if ((offset != 0 && offset >= m_total) || length > m_total - offset) return false;
    for (const fragment& piece : m_fragments) {
        // With slices of 12 and 100 bytes, offset 20 and length 30 skip 12 and copy 0, then skip 8
        // and copy 30.
        const std::size_t skipped = std::min<std::size_t>(offset, piece.size());
        const std::size_t copied = std::min(length, piece.size() - skipped);
        destination = std::copy_n(piece.data() + skipped, copied, destination);
        offset -= skipped;
        length -= copied;
    }
    return true;
}

buffer_handle fragment_list::flatten(std::uint32_t headroom, std::uint32_t min_capacity) const
{
    if (empty()) return {};
    buffer_handle flat = buffer_handle::allocate(std::max(headroom + m_total, min_capacity));
    flat.set_offset(static_cast<std::int32_t>(headroom));
    flat.set_size(m_total);
    copy_out(flat.data(), 0, m_total);
    return flat;
}

}  // namespace vemo
