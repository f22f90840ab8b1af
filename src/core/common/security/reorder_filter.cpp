/*
 * Holds packets in a ring of slots indexed by sequence number and hands them out in order. `put`
 * lets the policy vet a packet, feeds its number to the lateness statistics, widens the held range
 * between read and write index, and stores the handle. `get` looks at the oldest slot only, where
 * `is_due` decides whether to wait for a gap. Both sides share the limit: `put` derives it from
 * measured lateness, `get` compares it with the span held.
 */
#include "core/common/security/reorder_filter.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace vemo {
namespace {

constexpr std::int64_t statistics_period_ms = 50;

/// The limit covers all but this share of the recent periods.
constexpr int uncovered_periods_percent = 2;

/// Half the packets of one waiting period, and never more than 16-bit sequence numbers can tell apart.
std::int32_t capacity_for(const reorder_filter::options& settings)
{
    // The 64-bit type keeps `rate * wait_ms` from overflowing. At 2000 packets a second and a wait
    // of 100 ms the terms are 1000, 32767 and 103, so the capacity is 103.
    const std::uint64_t rate = settings.max_packet_rate;
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>({rate / 2, 0x7fff, rate * settings.wait_ms / 2000 + 3}));
}

/// Fifteen seconds' worth; a flow of less than one packet a period ends fewer periods in that time.
int periods_remembered(const reorder_filter::options& settings)
{
    constexpr std::uint32_t periods_per_second = 1000 / statistics_period_ms;
    return static_cast<int>(std::clamp(settings.max_packet_rate, 1U, periods_per_second)) * 15;
}

}  // namespace

// A power of two of slots lets a mask turn a sequence number into its index. A capacity of 103
// asks for 208 slots and gets 256; the largest, 32767, gives 65536, one for each 16-bit number.
// The slots need the capacity and the mask needs the slots, so the members must stay declared in
// that order.
reorder_filter::reorder_filter(const options& settings)
    : m_policy(settings.policy ? settings.policy
                               : std::make_shared<default_reorder_policy>(settings.extended_sequence)),
      m_capacity(capacity_for(settings)),
      m_wait_ms(settings.wait_ms),
      m_limit(settings.initial_limit),
      m_order{.period_maxima = percentile_window(periods_remembered(settings))},
      m_slots(std::bit_ceil(2 * static_cast<std::size_t>(m_capacity) + 2)),
      m_index_mask(m_slots.size() - 1)
{
    VEMO_LOG(info, data_path) << "reorder_filter::reorder_filter - this=" << this
                              << " name=" << settings.name;
}

bool reorder_filter::put(buffer_handle packet)
{
    if (!packet) return true;
    if (!m_policy->is_data_packet(packet.bytes()) && !m_policy->is_extra_packet(packet.bytes())) return false;

    const std::uint32_t sequence = m_policy->accessor().sequence_of(packet.bytes());
    VEMO_LOG(debug, data_path) << "reorder_filter::put - this=" << this << " seq=" << sequence;
    update_order_stats(sequence);

    const std::size_t index = sequence & m_index_mask;
    // Must come before the store: it reads the newest packet's slot, and on overflow it clears the
    // ring, which would take the new packet too.
    include_slot(index, sequence);
    const slot replaced = std::exchange(m_slots[index], {std::move(packet), sequence, now_ms()});
    if (!replaced.packet) return true;

    if (replaced.sequence == sequence) {
        m_slots[index].arrival_ms = replaced.arrival_ms;  // Repeats must not prolong the wait.
        VEMO_LOG(info, data_path) << "reorder_filter::put - this=" << this
                                  << " duplicate data packet; seq=" << sequence;
    } else if (static_cast<std::uint16_t>(replaced.sequence) != static_cast<std::uint16_t>(sequence)) {
        VEMO_LOG(info, data_path) << "reorder_filter::put - this=" << this << " voodoo; seq=" << sequence;
    }
    return true;
}

/// Stretches the held range over a slot. Only one end moves, so no held packet falls outside it.
void reorder_filter::include_slot(std::size_t index, std::uint32_t sequence)
{
    // The ends touch when the range covers the whole ring. The held packets are dropped and the
    // expected number is forgotten, while the limit and the statistics stay.
    if (ring_distance(m_write_index, m_read_index) == 1) {
        VEMO_LOG(error, data_path) << "reorder_filter::put - this=" << this << " overflow!";
        std::ranges::fill(m_slots, slot{});
        m_expected.reset();
        m_empty = true;
    }
    if (std::exchange(m_empty, false)) {
        m_read_index = m_write_index = index;
        return;
    }
    if (ring_distance(m_read_index, index) <= ring_distance(m_read_index, m_write_index)) return;

    // With 256 slots and 290 to 300 held, 305 is newer and moves the write end to slot 49, while
    // 288 is older and moves the read end back to slot 32.
    const bool is_newer = m_policy->accessor().distance(sequence, m_slots[m_write_index].sequence) > 0;
    (is_newer ? m_write_index : m_read_index) = index;
}

void reorder_filter::update_order_stats(std::uint32_t sequence)
{
    if (!m_order.reference) {
        m_order.reference = sequence;
        VEMO_LOG(info, data_path) << "reorder_filter::update_order_stats - this=" << this
                                  << " - first put; seq=" << sequence;
    }
    const std::int32_t lateness = m_policy->accessor().distance(*m_order.reference, sequence);
    // If 10 is the newest seen, the reference is 11. Packet 8 then has lateness 3. Packet 13 has
    // -2, moves the reference to 14 and gives no sample.
    if (lateness <= 0) m_order.reference = m_policy->accessor().next(sequence);
    if (lateness < 0) return;

    m_order.period_max = std::max(m_order.period_max, lateness);
    const std::int64_t now = now_ms();
    if (!m_order.period_start_ms) m_order.period_start_ms = now;
    if (now - *m_order.period_start_ms < statistics_period_ms) return;

    m_order.period_maxima.add(std::exchange(m_order.period_max, 0));
    m_order.period_start_ms = now;
    update_limit();
}

void reorder_filter::update_limit()
{
    const int measured = m_order.period_maxima.percentile(uncovered_periods_percent);
    // The ring has over twice as many slots as the capacity, so a span within a measured limit
    // cannot fill it. A limit of 0 ends all waiting in `is_due`.
    const auto limit = std::clamp(measured, 0, m_capacity);
    if (std::exchange(m_limit, limit) == limit) return;
    VEMO_LOG(debug, data_path) << "reorder_filter::update_order_stats - this=" << this
                               << " - ooo max update; new=" << limit;
}

bool reorder_filter::get(buffer_handle& out)
{
    if (m_empty || !is_due(m_slots[m_read_index])) return false;
    VEMO_LOG(debug, data_path) << "reorder_filter::get - this=" << this
                               << " seq=" << m_slots[m_read_index].sequence;
    out = take_oldest();
    return true;
}

/// Moves the expected sequence on when the answer is yes.
bool reorder_filter::is_due(const slot& oldest)
{
    if (!m_expected) {
        m_expected = oldest.sequence;
        VEMO_LOG(info, data_path) << "reorder_filter::get - first;  this=" << this
                                  << " seq=" << oldest.sequence;
    }
    const std::int32_t missing = m_policy->accessor().distance(oldest.sequence, *m_expected);
    const auto span = static_cast<std::int32_t>(ring_distance(m_read_index, m_write_index));

    if (missing < 0) {
        VEMO_LOG(info, data_path) << "reorder_filter::get - reordering; very late. this=" << this
                                  << " size=" << span << " max=" << m_limit << " seq=" << oldest.sequence
                                  << " expected=" << *m_expected << " diff=" << missing;
        // The expected number stays, since moving it back would make numbers already passed count
        // as missing again.
        return true;
    }
    // With 11 expected and a limit of 3, packet 12 waits while the newest held is at most 15.
    // Packet 16 makes the span 4, so 12 goes out and 13 is expected.
    if (missing > 0 && m_limit > 0 && span <= m_limit && now_ms() < release_time_ms()) {
        VEMO_LOG(debug, data_path) << "reorder_filter::get - reordering; this=" << this << " size=" << span
                                   << " max=" << m_limit;
        return false;
    }
    m_expected = m_policy->accessor().next(oldest.sequence);
    return true;
}

buffer_handle reorder_filter::take_oldest()
{
    buffer_handle packet = std::exchange(m_slots[m_read_index].packet, {});
    m_empty = m_read_index == m_write_index;
    // Skips a gap up to the next held packet. The write index bounds the loop, and its slot is
    // filled while the range is not empty.
    while (m_read_index != m_write_index && !m_slots[m_read_index].packet)
        m_read_index = (m_read_index + 1) & m_index_mask;
    return packet;
}

std::optional<std::int64_t> reorder_filter::release_time_ms() const
{
    if (m_empty) return std::nullopt;
    return m_slots[m_read_index].arrival_ms + m_wait_ms;
}

}  // namespace vemo
