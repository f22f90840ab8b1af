#include "core/common/security/dtls_record.h"

#include "core/common/runtime/byte_reader.h"

#include <algorithm>

namespace vemo {
namespace {

/// With its header. Bytes that are no whole record count as one.
std::size_t first_record_size(byte_view records)
{
    byte_reader header(records);
    std::uint16_t length = 0;
    header.skip(dtls_record_header_size - sizeof length) && header.read_be(length);
    return std::min(records.size(), dtls_record_header_size + length);
}

}  // namespace

std::size_t dtls_datagram_size(byte_view records, std::size_t mtu)
{
    std::size_t size = first_record_size(records);
    while (size < records.size()) {
        const std::size_t next = first_record_size(records.subspan(size));
        if (size + next > mtu) break;
        size += next;
    }
    return size;
}

}  // namespace vemo
