#pragma once

#include "core/common/protocol/send_statistics.h"
#include "reliability/arq/link_state.h"
#include "reliability/arq/progressive_retransmission_handler.h"

#include <optional>
#include <vector>

namespace vemo {

/// Answers the retransmission requests of an upload: from a cache of the packets that the receiver has not
/// yet confirmed or, without a cache, by having each packet produced again.
/// Owned by the upload's send filter, whose calls the upload sink serialises.
class progressive_retransmission_buffer {
public:
    static constexpr uint32_t max_cache_size = 0x800000;

    /// The cache size is `requested_size` rounded up to a power of two; 0 means no cache.
    progressive_retransmission_buffer(progressive_retransmission_handler& handler, uint64_t requested_size);
    ~progressive_retransmission_buffer();

    /// A store ignores requests until it is enabled, and again once it is disabled.
    void enable() { m_stopped = false; }
    void disable() { m_stopped = true; }

    void store(const buffer_handle& header, const buffer_handle& payload, uint32_t sequence);

    /// Frees the packets before `sequence`. A number behind an earlier one is ignored.
    void acknowledge(uint32_t sequence);

    /// A malformed request is logged and dropped.
    void handle_retransmission_request(byte_view datagram);

    void set_link_state(const link_state& state) { m_link = state; }
    uint32_t cache_size() const { return static_cast<uint32_t>(m_cache.size()); }
    arq_stats get_stats() const { return m_stats; }
    void reset_stats() { m_stats = {}; }

private:
    struct entry {
        buffer_handle header;
        buffer_handle payload;  ///< Empty when the entry is free.
        uint32_t sequence = 0;
        std::optional<uint32_t> last_resend_ms;
    };

    entry& entry_for(uint32_t sequence) { return m_cache[sequence & (cache_size() - 1)]; }
    void answer(uint32_t sequence, uint32_t now);

    progressive_retransmission_handler& m_handler;
    std::vector<entry> m_cache;
    uint32_t m_last_released = 0;
    bool m_stopped = true;
    link_state m_link;
    arq_stats m_stats;
};

}  // namespace vemo
