/*
 * Compares each datagram's sender and arrival time with the previous ones and reports what
 * changed.
 */
#include "ts/source/sender_tracker.h"

#include "core/common/runtime/addresses.h"

namespace vemo {
namespace {

/// Two senders collide when they are heard within this time of each other.
constexpr std::int64_t collision_period_ms = 5000;

}  // namespace

sender_tracker::change sender_tracker::classify(const udp_endpoint& sender, std::int64_t now) const
{
    if (!m_sender) return change::first_sender;
    if (sender == *m_sender)
        return m_collision_until_ms && now > *m_collision_until_ms ? change::collision_ended : change::none;
    // A new sender 2000 ms after the last datagram is a collision, one after 6000 ms a takeover.
    if (now - m_last_seen_ms > collision_period_ms) return change::takeover;
    return m_collision_until_ms ? change::collision_goes_on : change::collision_began;
}

sender_tracker::change sender_tracker::on_datagram(const udp_endpoint& sender)
{
    const std::int64_t now = now_ms();
    const change result = classify(sender, now);
    // Updated only after classify(), which needs the previous time to measure the silence.
    m_last_seen_ms = now;
    if (result == change::none) return result;

    m_sender = sender;
    if (result != change::collision_goes_on) m_published_address = canonical_text(sender.address());
    // Each change of sender extends the collision. It ends when the same sender is heard again
    // after the deadline.
    if (result == change::collision_began || result == change::collision_goes_on)
        m_collision_until_ms = now + collision_period_ms;
    else
        m_collision_until_ms.reset();
    return result;
}

}  // namespace vemo
