#pragma once

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/percentile_window.h"
#include "core/common/security/reorder_policy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vemo {

/// Puts received packets back into sequence order. Packets behind a gap are held until it closes,
/// until they span more positions than packets have lately been out of order, or until the waiting
/// period is over. It moves handles only and never copies data.
/// Owned by a DTLS session, whose mutex every call needs.
class reorder_filter {
public:
    struct options {
        std::uint32_t max_packet_rate = 0;  ///< Per second; with the waiting period it sizes the filter.
        std::uint32_t wait_ms = 0;          ///< The longest that a packet is held behind a gap.
        std::int32_t initial_limit = 0;     ///< In positions, until the order has been measured.
        std::shared_ptr<const reorder_policy> policy = {};  ///< Empty for the protocol's own packets.
        bool extended_sequence = false;                     ///< Used only without a policy.
        std::string_view name = {};
    };

    explicit reorder_filter(const options& settings);

    /// False if the policy refuses the packet. An empty handle is ignored.
    bool put(buffer_handle packet);

    /// Hands out the next packet that is due; leaves `out` alone if there is none. One `put` can make
    /// several due. A packet that comes after its gap was given up is handed out too.
    bool get(buffer_handle& out);

    /// The time at which the oldest packet will be due even if no other arrives; none when empty.
    std::optional<std::int64_t> release_time_ms() const;

private:
    struct slot {
        buffer_handle packet;
        std::uint32_t sequence = 0;
        std::int64_t arrival_ms = 0;
    };

    /// Measures how far out of order packets arrive.
    struct order_statistics {
        percentile_window period_maxima;
        std::optional<std::uint32_t> reference = {};  // The sequence after the newest one seen.
        std::int32_t period_max = 10;
        std::optional<std::int64_t> period_start_ms = {};
    };

    void update_order_stats(std::uint32_t sequence);
    void update_limit();
    void include_slot(std::size_t index, std::uint32_t sequence);
    bool is_due(const slot& oldest);
    buffer_handle take_oldest();
    std::size_t ring_distance(std::size_t from, std::size_t to) const { return (to - from) & m_index_mask; }

    const std::shared_ptr<const reorder_policy> m_policy;
    const std::int32_t m_capacity;  // The most that the limit can grow to.
    const std::int64_t m_wait_ms;
    std::int32_t m_limit;
    order_statistics m_order;

    std::vector<slot> m_slots;  // A ring, indexed by the low bits of the sequence number.
    const std::size_t m_index_mask;
    std::size_t m_read_index = 0;   // Of the oldest packet held.
    std::size_t m_write_index = 0;  // Of the newest.
    bool m_empty = true;
    std::optional<std::uint32_t> m_expected;
};

}  // namespace vemo
