#include "sinks/base/pid_stats.h"

#include "core/common/runtime/logger.h"
#include "ts/toolkit/ts_packet.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {

constexpr std::size_t kept_snapshots = 8;

/// Bits 20 to 30 of the time stamp.
std::int32_t bucket_of(std::uint32_t time_stamp)
{
    return static_cast<std::int32_t>(time_stamp >> 20 & 0x7FF);
}

}  // namespace

void pid_stats::on_packet_for_pid_stats(std::uint32_t time_stamp, const buffer_handle& packet)
{
    if (!packet || !count_packets(packet.bytes())) return;
    if (const std::int32_t bucket = bucket_of(time_stamp); bucket != m_bucket)
        finish_bucket(bucket, time_stamp);
}

bool pid_stats::count_packets(byte_view payload)
{
    if (payload.size() % ts_packet_size != 0) {
        const std::size_t header_size = rtp_ts_payload_offset(payload);
        if (header_size == 0 || header_size >= payload.size()) return false;
        payload = payload.subspan(header_size);
    }
    for (std::size_t offset = 0; offset + ts_packet_size <= payload.size(); offset += ts_packet_size) {
        if (payload[offset] != ts_sync_byte) return false;
        ++m_current[ts_get_pid(&payload[offset])];
    }
    return true;
}

void pid_stats::finish_bucket(std::int32_t next_bucket, std::uint32_t time_stamp)
{
    auto snapshot = std::make_shared<pid_snapshot>();
    snapshot->bucket = m_bucket;
    for (const auto& [pid, count] : m_current) {
        VEMO_LOG(debug, general) << "pid_stats::on_packet_for_pid_stats id=" << next_bucket
                                 << " ts=" << time_stamp << " pid=" << pid << " count=" << count
                                 << " snapshot=" << m_bucket << " this=" << this;
        const std::int64_t sent = count - std::exchange(m_previous[pid], count);
        const bool countable = sent > 0 && sent < std::numeric_limits<std::uint32_t>::max();
        if (countable && snapshot->counts.size() < pid_snapshot::max_pids)
            snapshot->counts[pid] = static_cast<std::uint32_t>(sent);
    }
    m_snapshot = std::move(snapshot);
    m_bucket = next_bucket;
}

std::shared_ptr<const pid_snapshot> pid_stats::snapshot_for_report()
{
    const bool is_new =
        m_sent_pid_snapshots.empty() || m_sent_pid_snapshots.back()->bucket != m_snapshot->bucket;
    if (is_new && m_snapshot->bucket != pid_snapshot::no_bucket) m_sent_pid_snapshots.push_back(m_snapshot);
    if (m_sent_pid_snapshots.size() > kept_snapshots) m_sent_pid_snapshots.pop_front();
    return m_snapshot;
}

void pid_stats::compare_to_sent_pids(const pid_counts& received, std::int32_t bucket)
{
    constexpr auto complaint =
        "network_sink::compare_to_sent_pids bad pid sent/received stats - ignoring. sent=";
    if (bucket == m_last_compared_bucket) return;
    const auto snapshot = std::ranges::find(m_sent_pid_snapshots, bucket, &pid_snapshot::bucket);
    if (snapshot == m_sent_pid_snapshots.end()) return;

    pid_counts lost;
    for (const auto& [pid, sent] : (*snapshot)->counts) {
        const auto entry = received.find(pid);
        if (entry == received.end()) {
            VEMO_LOG(warning, general) << complaint << sent << " recv=not found pid=" << pid;
            return;
        }
        if (entry->second > sent) {
            VEMO_LOG(warning, general) << complaint << sent << " recv=" << entry->second << " pid=" << pid;
            return;
        }
        if (entry->second < sent) lost[pid] = sent - entry->second;
    }
    add_comparison(lost, **snapshot);
    m_last_compared_bucket = bucket;
}

void pid_stats::add_comparison(const pid_counts& lost, const pid_snapshot& snapshot)
{
    for (const auto& [pid, count] : lost) m_lost_totals[pid] += count;
    for (const auto& [pid, count] : snapshot.counts) m_sent_totals[pid] += count;
}

}  // namespace vemo
