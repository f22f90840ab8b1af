#include "reliability/arq/arq_request.h"

#include "core/common/protocol/packet_type.h"

namespace vemo {

arq_request::arq_request(byte_view datagram, entry_size size)
    : m_entry_size(size), m_body_size(std::ssize(datagram) - int64_t{packet_header_size})
{
    byte_reader reader(datagram);
    byte_view entries;
    if (!(reader.skip(packet_header_size) && reader.read(m_count) && reader.skip(sizeof(uint16_t))))
        m_status = status::fragment;
    else if (!reader.read_view(m_count * static_cast<size_t>(size), entries))
        m_status = status::broken;

    m_entries = entries;
    if (uint32_t last_good = 0; reader.read(last_good)) m_last_good = last_good;
}

std::optional<uint32_t> arq_request::next()
{
    if (m_entry_size == entry_size::bits_16) {
        if (uint16_t sequence = 0; m_entries.read(sequence)) return sequence;
    } else {
        if (uint32_t sequence = 0; m_entries.read(sequence)) return sequence;
    }
    return std::nullopt;
}

}  // namespace vemo
