/*
 * Keeps each number from m_next up to m_end in one of two maps: m_missing if it has not come,
 * m_waiting if it came too early to deliver. New arrivals and reveal raise m_end and record the
 * gaps. Whatever moves m_next then lets deliver_waiting hand on the run that has become
 * contiguous, unless the buffer is held.
 */
#include "support/rig/reorder_buffer.h"

#include <algorithm>

namespace vemo::rig {

namespace {

/// The first requests each wait out a round trip, so that light loss causes no duplicates. The later ones
/// overlap, so that heavy loss still gets enough tries within the latency.
duration request_interval(int requests_made, duration round_trip)
{
    constexpr int patient_requests = 3;
    // With a round trip of 100 ms, requests 2 to 4 each wait 135 ms after the one before, later
    // ones 55 ms.
    return requests_made <= patient_requests ? round_trip * 5 / 4 + 10ms : round_trip / 2 + 5ms;
}

}  // namespace

bool reorder_buffer::insert(std::int64_t sequence, byte_view packet, time_point now)
{
    // Below m_end only a missing number is new. Erasing it here makes a second copy fail the same
    // test.
    if (sequence < m_end && m_missing.erase(sequence) == 0) return false;
    if (sequence >= m_end) {
        // With m_end at 10, packet 12 makes 10 and 11 missing and leaves m_end at 13.
        reveal(sequence, now);
        ++m_end;
    }

    if (sequence == m_next && !m_held) {
        m_deliver(m_next++, packet);
        deliver_waiting();
    } else {
        m_waiting.emplace(sequence, bytes(packet.begin(), packet.end()));
    }
    return true;
}

void reorder_buffer::release(std::int64_t first, time_point now)
{
    for (std::int64_t sequence = first; sequence < m_next; ++sequence)
        m_missing.emplace(sequence, gap{.noticed = now});
    m_next = std::min(m_next, first);
    m_held = false;
    deliver_waiting();
}

void reorder_buffer::move_start(std::int64_t first)
{
    m_missing.erase(m_missing.begin(), m_missing.lower_bound(first));
    if (m_next < first) m_next = first;
    if (!m_held) deliver_waiting();
}

void reorder_buffer::reveal(std::int64_t end, time_point now)
{
    for (; m_end < end; ++m_end) m_missing.emplace_hint(m_missing.end(), m_end, gap{.noticed = now});
}

std::vector<std::int64_t> reorder_buffer::take_due_requests(time_point now, duration reorder_time,
                                                            duration round_trip)
{
    std::vector<std::int64_t> due;
    for (auto& [sequence, gap] : m_missing) {
        const time_point due_at = gap.requests == 0
                                      ? gap.noticed + reorder_time
                                      : gap.requested + request_interval(gap.requests, round_trip);
        if (now < due_at) continue;
        gap.requested = now;
        ++gap.requests;
        due.push_back(sequence);
    }
    return due;
}

std::optional<duration> reorder_buffer::time_since_only_request(std::int64_t sequence, time_point now) const
{
    const auto found = m_missing.find(sequence);
    // After two requests an arrival could answer either, so no time is given. Ask before insert,
    // which erases the gap.
    if (found == m_missing.end() || found->second.requests != 1) return std::nullopt;
    return now - found->second.requested;
}

void reorder_buffer::note_counted()
{
    for (auto& [sequence, gap] : m_missing) gap.counted = true;
}

bool reorder_buffer::counted_missing(std::int64_t sequence) const
{
    const auto found = m_missing.find(sequence);
    return found != m_missing.end() && found->second.counted;
}

std::uint64_t reorder_buffer::give_up(time_point deadline, int least_requests,
                                      std::vector<std::int64_t>* numbers)
{
    std::uint64_t skipped = 0;
    for (; !m_held && !m_missing.empty(); ++skipped) {
        const gap& oldest = m_missing.begin()->second;
        // Stops at the first gap that must still wait, even if later ones are due, since delivery
        // cannot pass it.
        if (oldest.noticed >= deadline || oldest.requests < least_requests) break;
        if (numbers) numbers->push_back(m_missing.begin()->first);
        m_missing.erase(m_missing.begin());
        // Unless held, the oldest missing number is m_next itself. With 5 and 6 missing and 7
        // waiting, giving up 5 delivers nothing, and giving up 6 delivers 7.
        ++m_next;
        deliver_waiting();
    }
    return skipped;
}

// m_next advances before the handler runs, so next() already names the following packet there.
void reorder_buffer::deliver_waiting()
{
    while (const auto waiting = m_waiting.extract(m_next)) m_deliver(m_next++, waiting.mapped());
}

}  // namespace vemo::rig
