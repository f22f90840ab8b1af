#pragma once

#include "core/common/runtime/byte_reader.h"

#include <optional>

namespace vemo {

/// A receiver's retransmission request. It reads the datagram in place, which must outlive it.
///
///     bytes 0-11   packet header
///     bytes 12-13  the number of requested packets
///     bytes 14-15  spare
///     then         their sequence numbers, 16 or 32 bits each, and for an upload optionally a 32-bit
///                  sequence number before which the receiver has everything
class arq_request {
public:
    enum class entry_size { bits_16 = 2, bits_32 = 4 };

    enum class status {
        ok,
        fragment,  ///< It ends before the first entry.
        broken,    ///< It has fewer entries than it says.
    };

    arq_request(byte_view datagram, entry_size size);

    status state() const { return m_status; }
    uint16_t count() const { return m_count; }
    std::optional<uint32_t> last_good() const { return m_last_good; }

    /// The datagram's size without the packet header; negative when even that is cut short.
    int64_t body_size() const { return m_body_size; }

    /// The next requested sequence number; nothing after the last, and nothing unless the state is ok.
    std::optional<uint32_t> next();

private:
    entry_size m_entry_size;
    int64_t m_body_size;
    status m_status = status::ok;
    uint16_t m_count = 0;
    byte_reader m_entries;
    std::optional<uint32_t> m_last_good;
};

}  // namespace vemo
