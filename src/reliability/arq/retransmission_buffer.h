#pragma once

#include "core/common/protocol/send_statistics.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/live_counter.h"
#include "reliability/arq/arq_request.h"
#include "reliability/arq/link_state.h"
#include "reliability/arq/retransmission_handler.h"

#include <utility>
#include <vector>

namespace vemo {

/// Keeps the packets already sent, by sequence number, and resends those the receiver asks for. The derived
/// class sets the width of the sequence numbers and how often a packet may be resent.
/// Owned by the send filter; every call is made under the sink mutex.
class retransmission_buffer {
public:
    struct options {
        uint32_t latency_ms = 0;
        int max_packet_rate = 0;
        bool fragment_lists = false;  ///< Make room for `store_fragments` now rather than at its first call.
    };

    /// How many packets are kept: those of the latency, and a margin for requests that are on their way.
    static uint64_t max_store_for(uint32_t latency_ms, int max_packet_rate);

    virtual ~retransmission_buffer();

    /// A store ignores requests until it is enabled, and again once it is disabled.
    void enable() { m_stopped = false; }
    void disable() { m_stopped = true; }

    /// Keeps a packet, and lets go of the oldest one if it has had its time. `header` may be empty. Returns
    /// the handles as kept, which stay until the next change of the store.
    std::pair<const buffer_handle&, const buffer_handle&> store(buffer_handle header, buffer_handle payload,
                                                                uint32_t sequence);
    void store_fragments(const buffer_handle& header, const fragment_list& payload, uint32_t sequence);

    /// Resends what it can. A malformed request is logged and dropped.
    void handle_retransmission_request(byte_view datagram);

    void change_max_store(uint32_t latency_ms, int max_packet_rate);
    void set_link_state(const link_state& state) { m_link = state; }

    arq_stats get_stats() const;
    void reset_stats() { m_stats = {}; }

protected:
    /// What sets the derived stores apart in reading a request.
    struct sequence_format {
        uint32_t ring_size;  ///< A power of two.
        arq_request::entry_size entry_size;
        const char* log_prefix;
    };

    struct resend_history {
        uint32_t last_time_ms = 0;
        uint8_t count = 0;  ///< Stays at 255.
    };

    retransmission_buffer(retransmission_handler& handler, const options& options,
                          const sequence_format& format);

    /// Whether a packet that was last resent `age_ms` ago, for the `count`-th time, may go out again.
    virtual bool may_resend_again(uint32_t age_ms, uint8_t count) const = 0;
    virtual void log_too_soon(uint32_t sequence, uint8_t count) const = 0;

    link_state m_link;

private:
    struct entry {
        buffer_handle header;
        buffer_handle payload;  ///< Empty when the slot is free or the packet is in fragments.
        resend_history resends;
    };

    uint32_t slot_of(uint32_t sequence) const { return sequence & (m_format.ring_size - 1); }
    bool is_occupied(uint32_t slot) const;
    void release(uint32_t slot);
    void evict_for(uint32_t newest_slot);
    void answer(uint32_t sequence, uint32_t now);

    retransmission_handler& m_handler;
    const sequence_format m_format;
    std::vector<entry> m_ring;
    std::vector<fragment_list> m_fragments;  ///< Parallel to the ring, or empty; most streams need none.
    uint64_t m_max_store;
    std::optional<uint32_t> m_oldest;
    bool m_stopped = true;
    arq_stats m_stats;
    live_counter<retransmission_buffer> m_live;
};

}  // namespace vemo
