#include "reliability/arq/fec_padding.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "reliability/fec/fec_header.h"

#include <algorithm>
#include <optional>

namespace vemo {

namespace {

constexpr uint32_t one_sent_in = 3;
constexpr int max_packets_per_call = 4;

constexpr size_t rate_records = 30;
constexpr int64_t record_interval_ticks = 35 * 90;
constexpr int64_t shortest_window_ticks = 3 * 90;

/// Bytes times this, divided by 90 kHz ticks, is bits per second.
constexpr int64_t bit_ticks_per_byte_second = 90'000 * 8;

/// Block numbers have 10 bits. A packet that far behind would soon be taken for one of a block yet to come.
bool is_stale(const buffer_handle& fec_packet, uint16_t current_block)
{
    const unsigned behind = (current_block - fec_header::get_block(fec_packet.data())) & 0x3FF;
    return behind >= 256 && behind < 512;
}

}  // namespace

fec_padding::fec_padding() : m_rate_history(rate_records) {}

void fec_padding::start(int max_packet_rate, uint32_t max_latency_ms)
{
    // A packet that is held any longer could not arrive within the latency.
    constexpr int64_t transit_margin_ms = 300;
    constexpr size_t spare_history = 10;

    m_fec_counter = 0;
    m_hold_time_ms = std::clamp<int64_t>(max_latency_ms - transit_margin_ms, 200, 1000);
    m_history_limit =
        static_cast<size_t>(std::max(max_packet_rate, 0) * m_hold_time_ms / 1000) + spare_history;
}

void fec_padding::set_padding_bitrate(int bitrate, uint64_t bytes_sent)
{
    if (bitrate == m_target) return;
    m_target = bitrate;
    m_rate_history.clear();
    m_rate_history.push_back({now_90khz(), bytes_sent});
    m_since_record = {};
}

bool fec_padding::send_fec_now(const buffer_handle& packet, uint16_t current_block)
{
    m_last_block = current_block;
    trim_history();
    m_history.push_front(packet);

    if (m_fec_counter++ % one_sent_in == 0) return true;
    hold(packet);
    return false;
}

void fec_padding::send_force_padding(uint64_t bytes_sent, const sender& send)
{
    const int64_t now = now_90khz();
    if (m_rate_history.empty()) return m_rate_history.push_back({now, bytes_sent});
    if (m_history.empty() && m_held.empty()) return;

    int64_t deficit = smallest_deficit(now, bytes_sent);
    for (int round = 0; round < max_packets_per_call && deficit > 0; ++round) {
        const buffer_handle packet = take_filler();
        if (!packet) continue;
        // A packet that the limiter refuses counts too: pressing harder would not get it through.
        deficit -= packet.size();
        if (send(packet)) bytes_sent += packet.size();
    }

    if (now - m_rate_history.back().ticks > record_interval_ticks) record_rate(now, bytes_sent);
}

void fec_padding::hold(const buffer_handle& packet)
{
    const int64_t now = now_ms();
    while (!m_held.empty() && now - m_held.back().time_ms > m_hold_time_ms) m_held.pop_back();
    m_held.push_front({packet, now});
}

void fec_padding::trim_history()
{
    if (m_history.size() > m_history_limit) m_history.resize(m_history_limit);
}

// Padding is due only when the stream is below its target over every window that ends now, short or long. So
// it neither makes up for an old lull with a burst nor adds to a recent burst.
int64_t fec_padding::smallest_deficit(int64_t now, uint64_t bytes_sent) const
{
    std::optional<int64_t> smallest;
    for (const rate_record& record : m_rate_history) {
        const int64_t age = now - record.ticks;
        const bool counter_was_reset = bytes_sent < record.bytes_sent;
        if (age < shortest_window_ticks || counter_was_reset) continue;
        const int64_t due = m_target * std::min<int64_t>(age, UINT32_MAX) / bit_ticks_per_byte_second;
        const int64_t deficit = due - static_cast<int64_t>(bytes_sent - record.bytes_sent);
        smallest = std::min(smallest.value_or(deficit), deficit);
    }
    return smallest.value_or(0);
}

// The oldest held packet, else the next of the history in turn. Empty when that one is stale or there is
// none.
buffer_handle fec_padding::take_filler()
{
    buffer_handle packet;
    if (!m_held.empty()) {
        packet = std::move(m_held.back().packet);
        m_held.pop_back();
        return packet;
    }

    trim_history();
    if (m_history.empty()) return {};
    packet = std::move(m_history.front());
    m_history.pop_front();
    if (is_stale(packet, m_last_block)) return {};

    m_since_record.padding += packet.size();
    m_history.push_back(packet);
    return packet;
}

void fec_padding::record_rate(int64_t now, uint64_t bytes_sent)
{
    const rate_record& last = m_rate_history.back();
    const auto bitrate = [&](uint64_t bytes) {
        return static_cast<int64_t>(bytes) * bit_ticks_per_byte_second / (now - last.ticks);
    };
    VEMO_LOG(debug, data_path) << "live_send_filter::send_force_padding curr="
                               << bitrate(bytes_sent - last.bytes_sent)
                               << " padd=" << bitrate(m_since_record.padding) << " target=" << m_target
                               << " arq=" << bitrate(m_since_record.resent)
                               << " fec=" << bitrate(m_since_record.fec);
    m_rate_history.push_back({now, bytes_sent});
    m_since_record = {};
}

}  // namespace vemo
