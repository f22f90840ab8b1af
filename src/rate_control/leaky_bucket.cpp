/*
 * Shapes packets to a leak rate by keeping a fill level in bytes that drains with time. A packet
 * given to put either joins the queue or leaves at once, and tick then releases queue heads while
 * they fit below the capacity. The drain is worked out from the time since the last commit, and
 * the stored level is brought forward only when a commit is due. A rate set by another thread
 * waits in an atomic until the next put or tick applies it, so the capacity and queue limit never
 * change in the middle of a release.
 */
#include "rate_control/leaky_bucket.h"

#include <algorithm>
#include <utility>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr std::int64_t ticks_per_ms = 90;
constexpr std::int64_t ticks_per_second = 1000 * ticks_per_ms;
constexpr std::int64_t min_capacity_bytes = 1500;
constexpr std::int64_t typical_packet_bytes = 1316;

// Any bucket has run dry by then, and the product with the rate stays far from overflowing.
constexpr std::int64_t longest_leak_90khz = 24 * 3600 * ticks_per_second;

std::int64_t length_of(const shaped_packet& packet)
{
    return packet.data ? static_cast<std::int64_t>(packet.data.size()) : 0;
}

}  // namespace

leaky_bucket::leaky_bucket(const options& settings, leaky_bucket_output& output)
    : m_output(output),
      m_bucket_ms(settings.bucket_ms),
      m_queue_ms(settings.queue_ms),
      m_flush_allowed(settings.flush_allowed),
      m_commit_interval_90khz(std::clamp(settings.bucket_ms / 2, 5, 50) * ticks_per_ms),
      m_max_queue(settings.max_queue)
{
    // Must follow the initialisation of m_max_queue, because a positive queue_ms replaces that
    // value here.
    set_leak_rate(std::max<std::int64_t>(settings.leak_rate_bps, 0));
    VEMO_LOG(info, data_path) << "leaky_bucket::leaky_bucket - leak_rate_bps=" << settings.leak_rate_bps
                              << " leak_rate_bytes_per_sec=" << m_leak_rate_bytes_per_sec
                              << " capacity=" << m_capacity_bytes << " max_queue=" << settings.max_queue
                              << " adjusted max_queue=" << m_max_queue;
}

leaky_bucket::put_result leaky_bucket::put(shaped_packet packet, put_mode mode)
{
    VEMO_LOG(debug, data_path) << "leaky_bucket::put - this=" << this
                               << " delay=" << (mode == put_mode::queued) << " q=" << m_queue.size();
    apply_pending_rate();
    // The clock starts with the first packet. Without a commit time the elapsed time reads as zero
    // and nothing would leak.
    if (!m_last_commit_90khz) m_last_commit_90khz = now_90khz();

    put_result result = put_result::taken;
    if (mode == put_mode::direct) {
        // The cap keeps a run of direct packets from building up more than one full bucket for the
        // queued ones to wait out.
        m_level_bytes = std::min(m_level_bytes + length_of(packet), m_capacity_bytes);
        m_output.on_leaky_bucket_output(packet);
    } else {
        result = make_room();
        if (result == put_result::refused) return result;
        m_queue.push_back(std::move(packet));
    }
    tick();
    return result;
}

leaky_bucket::put_result leaky_bucket::make_room()
{
    // A tick can also make room without releasing anything, by dropping empty entries.
    if (!is_queue_full() || tick() > 0 || !is_queue_full()) return put_result::taken;
    if (!m_flush_allowed) return put_result::refused;

    // The head leaves without fitting, so the bucket counts as full and the packets behind it must
    // wait for the leak.
    m_level_bytes = m_capacity_bytes;
    VEMO_LOG(debug, data_path) << "leaky_bucket::put - flush; q=" << m_queue.size()
                               << " level=" << m_level_bytes << " capacity=" << m_capacity_bytes;
    release_head();
    return put_result::flushed;
}

int leaky_bucket::tick()
{
    apply_pending_rate();
    if (m_queue.empty()) return 0;

    int popped = 0;
    reading current = read_level(popped);
    while (current.level_bytes < m_capacity_bytes && !m_queue.empty()) {
        if (!m_queue.front().data) {
            m_queue.pop_front();
            continue;
        }
        const std::int64_t bytes = length_of(m_queue.front());
        // A packet that would exactly fill the bucket waits too. With a capacity of 2500, a first
        // packet of 1316 bytes leaves, but a second would make 2632 and stays.
        if (current.level_bytes + bytes >= m_capacity_bytes) break;
        // The bytes go onto the committed level, not the current reading, because read_level
        // subtracts the whole leak since the commit again.
        m_level_bytes += bytes;
        release_head();
        current = read_level(++popped);
    }
    // Each commit rounds the leak to whole bytes, so committing at every tick would bend the rate.
    if (current.since_commit_90khz >= m_commit_interval_90khz) {
        m_level_bytes = current.level_bytes;
        m_last_commit_90khz = current.now_90khz;
    }
    return popped;
}

void leaky_bucket::update_leak_rate(std::int64_t leak_rate_bps)
{
    // Clamping to zero also keeps a negative rate from being mistaken for no_pending_rate.
    m_pending_rate_bps.store(std::max<std::int64_t>(leak_rate_bps, 0), std::memory_order_relaxed);
}

void leaky_bucket::reset()
{
    m_last_commit_90khz.reset();
    m_level_bytes = 0;
    m_queue.clear();
}

void leaky_bucket::set_leak_rate(std::int64_t leak_rate_bps)
{
    m_leak_rate_bytes_per_sec = leak_rate_bps / 8;
    // At 10 Mbit/s, a 20 ms bucket holds 25000 bytes. Low rates get the minimum instead.
    m_capacity_bytes = std::max(min_capacity_bytes, (m_bucket_ms * leak_rate_bps + 4000) / 8000);
    // At 10 Mbit/s, 100 ms of queue is 125000 bytes, or 94 packets of typical size.
    if (m_queue_ms > 0) m_max_queue = m_leak_rate_bytes_per_sec * m_queue_ms / (typical_packet_bytes * 1000);
}

void leaky_bucket::apply_pending_rate()
{
    if (m_pending_rate_bps.load(std::memory_order_relaxed) == no_pending_rate) return;
    // The exchange takes the rate and clears the slot in one step, so a rate stored meanwhile is
    // either taken here or left for the next call.
    const std::int64_t leak_rate_bps =
        m_pending_rate_bps.exchange(no_pending_rate, std::memory_order_relaxed);
    set_leak_rate(leak_rate_bps);
    VEMO_LOG(info, data_path) << "leaky_bucket::update_leak_rate - leak_rate_bps=" << leak_rate_bps
                              << " leak_rate_bytes_per_sec=" << m_leak_rate_bytes_per_sec
                              << " capacity=" << m_capacity_bytes << " max_queue=" << m_max_queue;
}

leaky_bucket::reading leaky_bucket::read_level(int popped) const
{
    const std::int64_t now = now_90khz();
    const std::int64_t elapsed = std::min(now - m_last_commit_90khz.value_or(now), longest_leak_90khz);
    // Half a second's ticks are added to round to the nearest byte: 900 ticks at 1250000 bytes/s
    // leak 12500 bytes.
    const std::int64_t leaked =
        (m_leak_rate_bytes_per_sec * elapsed + ticks_per_second / 2) / ticks_per_second;
    const std::int64_t level = std::max<std::int64_t>(0, m_level_bytes - leaked);
    VEMO_LOG(debug, data_path) << "leaky_bucket::tick - popped=" << popped << " dt=" << elapsed / ticks_per_ms
                               << " bytes_to_leak=" << leaked << " level=" << level
                               << " capacity=" << m_capacity_bytes << " q=" << m_queue.size();
    return {.now_90khz = now, .since_commit_90khz = elapsed, .level_bytes = level};
}

bool leaky_bucket::is_queue_full() const
{
    // An empty queue is never full, so one packet can wait even when a low rate brings m_max_queue
    // to 0.
    return !m_queue.empty() && std::ssize(m_queue) >= m_max_queue;
}

void leaky_bucket::release_head()
{
    const shaped_packet head = std::move(m_queue.front());
    m_queue.pop_front();
    if (head.data) m_output.on_leaky_bucket_output(head);
}

}  // namespace vemo
