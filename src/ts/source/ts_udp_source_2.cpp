// The life cycle, the send path and the output stage. The receive path is in ts_udp_source_2_receive.cpp.

#include "ts/source/ts_udp_source_2.h"

#include <algorithm>

#include "core/common/protocol/media_header.h"
#include "core/common/runtime/copy_bytes.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/version.h"
#include "ts/source/pcr_smoother.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

constexpr std::uint64_t bits_per_datagram = ts_datagram_size * 8;
constexpr std::uint8_t sync_point_flag = 1;
constexpr std::uint8_t transport_stream_packet_mode = 2;

stream_info describe_stream(std::uint64_t bitrate, std::uint32_t packet_rate)
{
    stream_info info;
    info.params.max_bitrate = bitrate;
    info.params.packet_size = ts_datagram_size;
    info.params.packet_rate = packet_rate;
    info.origin = {.kind = 4, .protocol_level = 5, .build = version_build()};
    return info;
}

}  // namespace

ts_udp_source_2::ts_udp_source_2(source_consumer* consumer, io_context& io_service, options settings)
    : data_source(consumer, settings.id, settings.pmt_fixing),
      m_io_service(io_service),
      m_options(std::move(settings)),
      m_encoder({.extension_byte = m_options.local_time_stamps || m_options.tagged_payloads,
                 .tagged = m_options.tagged_payloads}),
      m_clock(m_options.id, m_options.dejitter_latency_ms),
      m_sequencer(*this, {.id = m_options.id,
                          .with_fec = m_options.mode == ts_input_mode::rtp_with_fec,
                          .reorder_capacity = m_options.reorder_capacity})
{
    m_max_packet_rate =
        static_cast<std::uint32_t>((m_options.bitrate + bits_per_datagram - 1) / bits_per_datagram);
    m_stream_info = describe_stream(m_options.bitrate, m_max_packet_rate);
    VEMO_LOG(info, general) << "ts_udp_source_2::ts_udp_source_2() - stream=" << get_id()
                            << " objs=" << m_live.count();
}

ts_udp_source_2::~ts_udp_source_2()
{
    VEMO_LOG(info, general) << "ts_udp_source_2::~ts_udp_source_2() - stream=" << get_id()
                            << " objs=" << m_live.others();
    stop();
}

source_kind ts_udp_source_2::kind() const
{
    return m_options.mode == ts_input_mode::raw ? source_kind::transport_stream : source_kind::rtp;
}

void ts_udp_source_2::set_compression(bool on, bool short_runs)
{
    VEMO_LOG(info, general) << "ts_udp_source_2::set_compression() - stream=" << get_id() << " on=" << on
                            << " payload=" << short_runs;
    m_encoder.set_compression(on, short_runs);
    if (on) m_stream_info->params.packet_mode = transport_stream_packet_mode;
}

bool ts_udp_source_2::set_encryption(byte_view key, std::string_view cipher)
{
    return m_encoder.set_encryption(key, cipher);
}

bool ts_udp_source_2::start(const start_options& settings)
{
    std::vector<std::uint16_t> ports{settings.port};
    if (m_options.mode == ts_input_mode::rtp_with_fec) {
        ports.push_back(static_cast<std::uint16_t>(settings.port + 2));
        ports.push_back(static_cast<std::uint16_t>(settings.port + 4));
    }
    return start_w_ports(ports, settings);
}

bool ts_udp_source_2::start_w_ports(const std::vector<std::uint16_t>& ports, const start_options& settings)
{
    // The first datagram may arrive before the source counts as running; it waits for this lock.
    const std::lock_guard lock(m_send_mutex);
    m_buffers = settings.pool;

    const std::uint16_t port = ports.empty() ? 0 : ports.front();
    bool opened = true;
    if (port != 0 && !settings.listen_address.empty())
        opened = open_multicast(ports, settings);
    else if (port != 0 || (m_options.start_without_ports && !ports.empty()))
        opened = open_unicast(ports, settings);
    if (!opened) {
        m_status = status_code::network;
        return false;
    }

    if (settings.smoothing_latency_ms > 0) {
        packet_output& paced_output = *this;
        m_smoother = std::make_unique<pcr_smoother>(
            paced_output, pcr_smoother::options{.id = get_id(), .latency_ms = settings.smoothing_latency_ms});
    }
    {
        const std::lock_guard listener_lock(m_listener_mutex);
        m_listener.address = settings.listen_address;
        m_listener.local_interface = settings.local_interface;
        m_listener.port = port;
        m_listener.started = true;
    }
    m_listens = port != 0;
    mark_started();
    return true;
}

bool ts_udp_source_2::stop()
{
    VEMO_LOG(info, general) << "ts_udp_source_2::stop() - stream=" << get_id();
    // A network may hold the last reference to this source.
    const auto keep_alive = weak_from_this().lock();

    // The state goes first: a send that found no consumer would pass for a success.
    m_state = source_state::stopped;
    set_consumer(nullptr);
    if (m_smoother) m_smoother->stop();
    close_networks();
    return true;
}

bool ts_udp_source_2::send_direct(byte_view data, std::optional<std::uint32_t> timestamp, std::int32_t tag)
{
    buffer_handle payload = copy_behind_overhead(data);
    return payload && send_prepared(std::move(payload), {.timestamp = timestamp, .tag = tag});
}

bool ts_udp_source_2::send_direct_zero_copy(byte_span data, std::optional<std::uint32_t> timestamp,
                                            std::int32_t tag, release_callback release, void* user)
{
    // The host's memory has no room for the headers, and is not ours to encrypt, so it is copied after all.
    if (!send_direct(data, timestamp, tag)) return false;
    if (release) release(data.data(), static_cast<std::uint32_t>(data.size()), user);
    return true;
}

bool ts_udp_source_2::send_buffer(buffer_handle buffer, std::optional<std::uint32_t> timestamp,
                                  std::int32_t tag)
{
    if (!buffer) return false;
    if (std::cmp_not_equal(buffer.offset(), get_header_overhead()))
        return send_direct(buffer.bytes(), timestamp, tag);
    return send_prepared(std::move(buffer), {.timestamp = timestamp, .tag = tag});
}

bool ts_udp_source_2::send_raw(byte_view data, std::optional<std::uint32_t> timestamp)
{
    return send_direct(data, timestamp, 0);
}

buffer_handle ts_udp_source_2::take_payload_buffer() const
{
    buffer_handle buffer = get_buffer();
    if (!buffer) {
        VEMO_LOG(error, general) << "ts_udp_source_2::send_direct - out of buffers stream=" << get_id();
        return {};
    }
    buffer.set_offset(static_cast<std::int32_t>(get_header_overhead()));
    buffer.set_size(0);
    return buffer;
}

buffer_handle ts_udp_source_2::copy_behind_overhead(byte_view data) const
{
    buffer_handle buffer = take_payload_buffer();
    if (!buffer) return {};
    if (get_header_overhead() + data.size() > buffer.capacity()) {
        VEMO_LOG(error, general) << "ts_udp_source_2::send_direct - buffer too big. size=" << data.size()
                                 << " stream=" << get_id();
        return {};
    }
    copy_bytes(data, buffer.data());
    buffer.set_size(data.size());
    return buffer;
}

bool ts_udp_source_2::send_prepared(buffer_handle payload, const delivery& details)
{
    const std::lock_guard lock(m_send_mutex);
    m_meter.start_interval();
    m_meter.count_packet(payload.size());
    return pace_or_flush(std::move(payload), details);
}

bool ts_udp_source_2::pace_or_flush(buffer_handle payload, const delivery& details)
{
    if (m_smoother) return m_smoother->put(std::move(payload), {.labels = {.extra = details.tag}});
    return flush_with_injection(std::move(payload), details);
}

void ts_udp_source_2::on_output_packet(bool skip, buffer_handle buffer, std::uint32_t timestamp,
                                       packet_labels labels)
{
    if (!skip) flush_with_injection(std::move(buffer), {.timestamp = timestamp, .tag = labels.extra});
}

bool ts_udp_source_2::flush_with_injection(buffer_handle payload, const delivery& details)
{
    // The injected packets leave first, so they must be numbered before the payload's own SCTE-35 packets.
    flush_injected_packets();

    const std::uint32_t size_before = payload.size();
    fix_pmt_in_buffer(payload);
    const bool outgrew_datagram = payload.size() > std::max<std::size_t>(size_before, ts_datagram_size);
    return outgrew_datagram ? flush_in_pieces(payload, details) : flush(std::move(payload), details);
}

void ts_udp_source_2::flush_injected_packets()
{
    while (has_injected_packets()) {
        // Without a buffer the packets stay queued, and go out in front of a later payload.
        buffer_handle buffer = take_payload_buffer();
        if (!buffer || buffer.capacity() < get_header_overhead() + ts_datagram_size) return;

        buffer.set_size(take_injected_packets(buffer.space().first(ts_datagram_size)));
        flush(std::move(buffer), {});
        VEMO_LOG(debug, general) << (has_injected_packets() ? "ts_udp_source::flush scte "
                                                            : "ts_udp_source::flush scte 2 ")
                                 << get_id();
    }
}

bool ts_udp_source_2::flush_in_pieces(const buffer_handle& payload, const delivery& details)
{
    bool all_sent = true;
    std::size_t piece_size = rtp_ts_payload_offset(payload.bytes()) + ts_datagram_size;
    for (byte_view rest = payload.bytes(); !rest.empty(); piece_size = ts_datagram_size) {
        const byte_view bytes = rest.first(std::min(rest.size(), piece_size));
        buffer_handle piece = copy_behind_overhead(bytes);
        if (piece && bytes.data() == payload.data()) piece.copy_marks_from(payload);
        all_sent &= piece && flush(std::move(piece), details);
        rest = rest.subspan(bytes.size());
    }
    return all_sent;
}

bool ts_udp_source_2::flush(buffer_handle payload, const delivery& details)
{
    if (m_state != source_state::running) return false;
    if (m_above_rate) {
        ++m_dropped_flushes;
        return false;
    }

    const bool compressed = m_encoder.compress(payload);
    const bool keep_clear_copy = m_listens && m_encoder.encrypts() && !compressed;
    const buffer_handle raw_payload = keep_clear_copy ? payload.clone() : buffer_handle{};
    if (!m_encoder.seal(payload, compressed, details.tag)) return false;
    if (!has_consumer()) return m_state == source_state::running;

    const bool given_time = details.timestamp && !m_options.local_time_stamps;
    const std::uint32_t timestamp =
        (given_time ? *details.timestamp : static_cast<std::uint32_t>(now_90khz())) &
        media_header::timestamp_mask;
    VEMO_LOG(debug, general) << "ts_udp_source_2::flush ts=" << timestamp
                             << " inc_time=" << details.send_time.value_or(0) << " max_time=0"
                             << " payload=" << payload.size()
                             << " raw_payload=" << (raw_payload ? raw_payload.size() : 0)
                             << " id=" << get_id() << " this=" << this;
    return deliver_data(payload, raw_payload,
                        {.timestamp = timestamp, .flags = sync_point_flag, .send_time = details.send_time});
}

bool ts_udp_source_2::get_stats(source_stats& stats)
{
    const std::lock_guard lock(m_send_mutex);
    if (m_meter.update_is_due()) update_stats();
    stats = m_meter.last();
    return true;
}

void ts_udp_source_2::update_stats()
{
    const std::uint64_t lost_before = m_meter.last().network.lost;
    source_stats totals;
    totals.input.dropped_flushes = m_dropped_flushes;
    totals.network.jitter_ms = m_clock.jitter_ms();
    m_sequencer.get_totals(totals);
    m_meter.update(totals);
    if (!m_options.statistics_flags) return;

    const source_stats& now = m_meter.last();
    set(now.input.bitrate > m_max_packet_rate * bits_per_datagram, above_rate);
    set(now.input.bitrate == 0, no_input);
    set(now.network.lost > lost_before, packet_loss);
    m_above_rate = is_set(above_rate);
}

bool ts_udp_source_2::reset_stats()
{
    const std::lock_guard lock(m_send_mutex);
    data_source::reset_stats();
    m_meter.reset();
    m_sequencer.reset_stats();
    m_dropped_flushes = 0;
    return true;
}

}  // namespace vemo
