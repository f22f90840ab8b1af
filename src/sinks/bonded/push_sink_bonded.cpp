// The bonded sink as one sink: start and stop, its limiter, its control messages, and the queries.

#include "sinks/bonded/push_sink_bonded.h"

#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/fec/transmiter_fec.h"
#include "sinks/bonded/bonded_sink_sendrecv.h"
#include "sinks/bonded/push_sink_bonded_link.h"

#include <algorithm>
#include <ranges>

namespace vemo {

namespace {

constexpr auto check_links_interval = 4500ms;
constexpr std::uint32_t report_interval_ms = 1000;
/// A header lives until its FEC block is done with, or while it waits for a link.
constexpr std::uint32_t header_pool_chunk = 512;

/// The sink's own session sends no media, and so has no FEC to take off the encoder's share.
push_options own_options(push_options settings)
{
    settings.fec = {};
    settings.use_hosts_cache = true;
    return settings;
}

void add_to(sink_statistics& total, const sink_statistics& link)
{
    total.sent.packets += link.sent.packets;
    total.sent.bytes += link.sent.bytes;
    total.sent.failed_sends += link.sent.failed_sends;
    total.sent.data_refused += link.sent.data_refused;
    total.sent.resends_refused += link.sent.resends_refused;
    total.sent.fec_refused += link.sent.fec_refused;
    total.sent.bitrate += link.sent.bitrate;
    total.sent.packet_rate += link.sent.packet_rate;
    total.sent.packet_rate_limit += link.sent.packet_rate_limit;
    total.arq.resent += link.arq.resent;
    total.arq.not_stored += link.arq.not_stored;
    total.arq.ignored += link.arq.ignored;
    total.arq.congestion += link.arq.congestion;
    total.fec.packets += link.fec.packets;
    total.fec.bitrate += link.fec.bitrate;
    total.fec.packet_rate += link.fec.packet_rate;

    // A link that has had no report yet has no round trip.
    const std::uint32_t rtt_ms = link.sent.rtt_ms;
    if (rtt_ms != 0 && (total.sent.rtt_ms == 0 || rtt_ms < total.sent.rtt_ms)) total.sent.rtt_ms = rtt_ms;
}

}  // namespace

push_sink_bonded::push_sink_bonded(io_context& io_service, push_options settings)
    : push_sink_2(io_service, own_options(settings)),
      m_stream_fec(settings.fec),
      m_header_pool({.buffer_size = packet_header_size,
                     .chunk_size = header_pool_chunk,
                     .name = "bonded_hdr",
                     .single_threaded = true}),
      m_distributor(get_stream())
{
    VEMO_LOG(info, general) << "push_sink_bonded::push_sink_bonded()" << log_tail();
}

push_sink_bonded::~push_sink_bonded()
{
    VEMO_LOG(info, general) << "push_sink_bonded::~push_sink_bonded" << log_tail();
}

bool push_sink_bonded::start(std::vector<link_config> links, push_start_options settings)
{
    const sink_lock lock(m_mutex);
    if (links.empty() || !start_locked()) return false;
    m_state = sink_state::connecting;
    settings.network = nullptr;
    store_settings(std::move(settings));
    m_latency = static_cast<std::uint16_t>(std::clamp(m_settings.timing.max_latency, 0, 0xFFFF));
    if (m_settings.encoder) init_stream_limiter();

    m_channel = std::make_shared<bonded_sink_sendrecv>(m_io_service);
    init_network(m_channel);
    for (link_config& config : links) m_links.push_back(start_new_link(std::move(config)));
    return true;
}

// This limiter admits no packets, which is the links' business. It only finds the encoder's bitrate.
void push_sink_bonded::init_stream_limiter()
{
    const encoder_control& encoder = m_settings.encoder;
    encoder_feedback(encoder.max_bitrate, true);
    m_limiter = std::make_unique<limiter>(
        limiter::options{.id = get_id(),
                         .max_packet_rate = m_max_packet_rate,
                         .destination = m_remote_endpoint.address(),
                         .initial_bitrate = encoder.max_bitrate,
                         .sensitivity = encoder.step_time,
                         .live = true,
                         .min_bitrate = encoder.min_bitrate,
                         .max_bitrate = encoder.max_bitrate,
                         .irregular = true,
                         .min_update_interval_ms =
                             encoder.update_interval_ms > report_interval_ms ? encoder.update_interval_ms : 0,
                         .up_step = encoder.step_time / 10 + 1,
                         .external_congestion = true});
    m_limiter->set_listener(this);
    read_packet_rates();
}

bool push_sink_bonded::stop_locked()
{
    VEMO_LOG(debug, general) << "push_sink_bonded::stop()";
    push_sink_2::stop_locked();

    m_active_links.clear();
    active_links_updated();
    for (const link_entry& entry : m_links) entry.link->stop();
    m_links.clear();
    m_master.reset();
    m_channel.reset();
    m_fec_transmitter.reset();
    m_distributor.drop_pending_packets();
    return true;
}

void push_sink_bonded::set_rtmp_info(const rtmp_info& rtmp)
{
    const sink_lock lock(m_mutex);
    m_rtmp = rtmp;
    for (const link_entry& entry : m_links) entry.link->set_rtmp_info(rtmp);
}

// The sink itself never times out: each link watches its own session.
void push_sink_bonded::check_links(const error_code& result)
{
    const sink_lock lock(m_mutex);
    if (result || m_stopped || m_state == sink_state::idle) return;
    m_distributor.reset_force_credits();

    m_stats = {.sent = {.snapshots = m_stats.sent.snapshots + 1}};
    for (const link_ptr& link : m_active_links) {
        if (sink_statistics stats; link->get_stats(stats)) add_to(m_stats, stats);
    }
    arm_watchdog(check_links_interval);
}

// Packets spill from a full link onto the others, so the stream is congested only when its best link is. A
// link that has not been reported on yet has shown no congestion: reports reach the links one after another,
// and the first round must not turn the encoder down for the one link that was reported on first.
std::uint8_t push_sink_bonded::update_limiter(limiter& rate, limiter_report report,
                                              congestion_report& congestion)
{
    if (m_active_links.empty()) return 0;
    const auto levels_of = [](const link_ptr& link) {
        return link->get_congestion().value_or(congestion_report{});
    };
    // On equal levels the first link's record is taken.
    congestion = std::ranges::min(m_active_links | std::views::transform(levels_of), {},
                                  &congestion_report::congestion);
    report.force = true;
    return network_sink::update_limiter(rate, report, congestion);
}

void push_sink_bonded::on_sink_packet(const sink_ptr& link, const buffer_handle& packet)
{
    sink_lock lock(m_mutex);
    m_last_control_link = link->get_id();
    const auto channel = m_channel;
    lock.unlock();
    if (channel) channel->handle_new_packet(packet);
}

buffer_handle push_sink_bonded::on_nelt_message(const buffer_handle& packet)
{
    const auto header = read_request_header(packet);
    if (!header || m_state == sink_state::idle || m_state == sink_state::failing) return {};

    switch (header->id) {
    case V2_ALT_KEEP_ALIVE: handle_alt_keepalive(message_of(packet)); return {};
    // A push session would take a peer-to-peer abort as the cue to connect again over its own network. This
    // one has none, so every disconnect ends it.
    case V2_DISCONNECT: return network_sink::on_nelt_message(packet);
    default: return push_sink_2::on_nelt_message(packet);
    }
}

void push_sink_bonded::handle_alt_keepalive(byte_view message)
{
    const auto alt = alt_keep_alive_msg::decode(message);
    const sink_lock lock(m_mutex);
    const auto subject = std::ranges::find(m_links, alt.link_name,
                                           [](const link_entry& entry) { return entry.link->get_id(); });
    if (subject == m_links.end() || m_last_control_link.empty()) return;

    if (m_last_control_link == alt.link_name) {
        VEMO_LOG(debug, general) << "push_sink_bonded::on_nelt_message ignore self alt keepalive from="
                                 << alt.link_name << " stream=" << get_stream();
        return;
    }
    VEMO_LOG(debug, general) << "push_sink_bonded::on_nelt_message alt keepalive from=" << m_last_control_link
                             << " link=" << alt.link_name << " stream=" << get_stream();
    subject->link->store_alt_keepalive(alt.keep_alive);
}

int push_sink_bonded::link_count() const
{
    const sink_lock lock(m_mutex);
    return static_cast<int>(m_links.size());
}

const push_sink_bonded::link_entry* push_sink_bonded::entry_at(int index) const
{
    return index >= 0 && index < std::ssize(m_links) ? &m_links[static_cast<std::size_t>(index)] : nullptr;
}

std::optional<link_status> push_sink_bonded::get_link_status(int index) const
{
    const sink_lock lock(m_mutex);
    const link_entry* entry = entry_at(index);
    if (!entry) return std::nullopt;

    const push_sink_bonded_link& link = *entry->link;
    link_status status{.target = link.target(),
                       .nic_name = entry->nic_name,
                       .state = link.state(),
                       .status = link.status(),
                       .connections = entry->connections,
                       .last_change = entry->last_change,
                       .server_address = link.get_server_address().host,
                       .dtls_active = link.is_dtls_active()};
    if (status.dtls_active) status.certificate = link.get_certificate_details();
    if (status.state == sink_state::connected) {
        // A link is connected a moment before it says so, and until then it gets no packets.
        if (std::ranges::find(m_active_links, entry->link) == m_active_links.end())
            status.state = sink_state::connecting;
        else
            status.connected_seconds = (now_ms() - entry->connected_at_ms) / 1000;
    }
    return status;
}

std::optional<link_statistics> push_sink_bonded::get_link_stats(int index) const
{
    const sink_lock lock(m_mutex);
    const link_entry* entry = entry_at(index);
    if (!entry) return std::nullopt;

    const push_sink_bonded_link& link = *entry->link;
    link_statistics stats{
        .target = link.target(), .nic_name = entry->nic_name, .uptime_seconds = link.get_uptime_seconds()};
    if (!link.get_network_stats(stats.received) || !link.get_stats(stats.sender)) return std::nullopt;
    return stats;
}

std::optional<limiter_info> push_sink_bonded::get_link_limiter_info(int index) const
{
    const sink_lock lock(m_mutex);
    const link_entry* entry = entry_at(index);
    return entry ? entry->link->get_limiter_info() : std::nullopt;
}

host_port push_sink_bonded::get_server_address() const
{
    const remote_endpoint_info server = get_remote_endpoint();
    return {server.address, server.port};
}

}  // namespace vemo
