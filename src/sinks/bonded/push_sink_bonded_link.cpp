// The life of a bonded link, and how its limiter is fed.

#include "sinks/bonded/push_sink_bonded_link.h"

#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"

#include <algorithm>
#include <functional>

namespace vemo {

namespace {

// Runs one link of a bonded stream as a session that can be started, suspended and started again
// until it is stopped for good. A start goes through start_link, directly or after a pause on the
// failure timer, and a failed start is reported only after a further pause. Wrapped packets that
// arrive are stripped of their outer header and handed to the listener, while the rest stay with
// the link's own session. Reports feed the limiter and leave their congestion in m_congestion;
// when the link's own reports fail to come, decay_limiter falls back on one that came over another
// link. The mutex guards the role, the settings and the stored reports.
constexpr std::chrono::milliseconds shortest_link_timeout = 10s;

/// The flow id in a report about a link on which nothing has arrived yet.
constexpr std::uint8_t no_flow_yet = 255;
/// A report that came over another link is of use for this much longer than the link waits for its own.
constexpr auto alt_keepalive_grace = 1000ms;
/// After this long, a lower packet count means that the receiver counts anew, and not that a report is late.
constexpr std::int64_t alt_keepalive_recount_ms = 15'000;

push_options link_options(push_options settings, const link_target& target)
{
    settings.sink.who.id = target.label;
    // The filter then keeps the bonded sink's header as it is, with the FEC block number in it.
    settings.sink.header_pool = true;
    settings.port_test_first = true;
    settings.use_hosts_cache = true;
    return settings;
}

}  // namespace

// The base is built first, so config.target is still intact when link_options reads it. After that
// config has been moved from, which is why m_backup reads m_config instead.
push_sink_bonded_link::push_sink_bonded_link(io_context& io_service, push_options settings,
                                             link_config config, push_start_options session)
    : push_sink_2(io_service, link_options(std::move(settings), config.target)),
      m_config(std::move(config)),
      m_session(std::move(session)),
      m_backup(m_config.target.backup),
      m_failure_timer(io_service),
      m_wrapper(buffer_handle::allocate(packet_header_size))
{
    m_wrapper.set_size(packet_header_size);
    // What this link refuses another one takes, so its limit can be enforced, and may well go unused.
    m_encoder_driven = true;
    m_irregular = true;
    VEMO_LOG(info, general) << "push_sink_bonded_link::push_sink_bonded_link() id=" << get_id()
                            << " stream=" << get_stream() << " this=" << this;
}

push_sink_bonded_link::~push_sink_bonded_link()
{
    VEMO_LOG(info, general) << "push_sink_bonded_link::~push_sink_bonded_link id=" << get_id()
                            << " stream=" << get_stream() << " this=" << this;
}

void push_sink_bonded_link::start_soon()
{
    // The handler shares ownership, so the link outlives its owner's handle until the start has
    // run. The link must already be held by a shared pointer.
    asio::post(m_io_service, [self = shared_as<push_sink_bonded_link>()] { self->start_link(); });
}

void push_sink_bonded_link::start_paced()
{
    const sink_lock lock(m_mutex);
    // The pause counts from the last start and not from the failure, so a link that ran for longer
    // than retry_interval starts again with no delay.
    const std::chrono::milliseconds rested{now_ms() - m_last_start_ms};
    run_after(std::max(retry_interval - rested, 0ms), &push_sink_bonded_link::start_link);
}

void push_sink_bonded_link::run_after(std::chrono::milliseconds delay, void (push_sink_bonded_link::*step)())
{
    // Setting a new expiry cancels the wait in progress, whose handler then gets an error and does
    // nothing. The step runs without the mutex and has to take it itself.
    m_failure_timer.expires_after(delay);
    m_failure_timer.async_wait([self = shared_as<push_sink_bonded_link>(), step](const error_code& error) {
        if (!error) std::invoke(step, *self);
    });
}

void push_sink_bonded_link::start_link()
{
    sink_lock lock(m_mutex);
    if (m_role == link_role::stopped) return;
    // Each start begins as a slave, whatever the role was in the session before.
    m_role = link_role::slave;
    m_last_start_ms = now_ms();
    // The lock is passed in, and has been released by the time a failure comes back.
    if (start_session(lock, session_settings())) return;

    lock.lock();
    // The link may have been stopped while the mutex was free, and must then neither change state
    // nor arm the timer.
    if (m_role == link_role::stopped) return;
    // This cancels the failure timer, so it has to come before run_after below.
    end_link_session();
    set_status(status_code::network);
    m_state = sink_state::start_failed;
    VEMO_LOG(info, general) << "push_sink_bonded_link::start - network error; nic="
                            << m_config.target.local_nic << " id=" << get_id() << " stream=" << get_stream();
    // Reporting late spaces out the attempts when the listener answers a failure with a new start.
    run_after(retry_interval, &push_sink_bonded_link::report_start_failure);
}

void push_sink_bonded_link::report_start_failure()
{
    network_failure();
}

// The server, the local side and the bitrate cap are the link's own; the stream's identity and
// timing come from the shared session. The timeout follows the latency but has a floor: 4000 ms of
// latency gives 10 s, and 12000 ms gives 12 s.
push_start_options push_sink_bonded_link::session_settings() const
{
    const link_target& target = m_config.target;
    return {.network = m_config.network,
            .server_host = target.server_host,
            .server_port = target.server_port,
            .local_nic = target.local_nic,
            .local_name = target.local_name,
            .fixed_local_port = target.local_port,
            .timing = m_session.timing,
            .stream = m_session.stream,
            .source_ssrc = m_session.source_ssrc,
            .alias = m_session.alias,
            .multiplexed = m_session.multiplexed,
            .max_streams = m_session.max_streams,
            .timeout =
                std::max(std::chrono::milliseconds(m_session.timing.max_latency), shortest_link_timeout),
            .connect_timeout = m_session.connect_timeout,
            .max_bitrate = target.max_bitrate,
            .bonding_option = m_session.bonding_option,
            .silent = true};
}

// The role is left alone, so start_link can bring the link up again, which it refuses to do after
// a stop.
void push_sink_bonded_link::suspend()
{
    const sink_lock lock(m_mutex);
    end_link_session();
}

void push_sink_bonded_link::end_link_session()
{
    m_failure_timer.cancel();
    // Both records describe the session that is ending, and would mislead the limiter of the next
    // one.
    m_alt_keepalive.reset();
    m_congestion.reset();
    // The base version is named outright, because the override below would mark the link as
    // stopped and calls this method itself.
    push_sink_2::stop_locked();
}

bool push_sink_bonded_link::stop_locked()
{
    m_role = link_role::stopped;
    end_link_session();
    return true;
}

void push_sink_bonded_link::set_role(link_role role)
{
    const sink_lock lock(m_mutex);
    // Stopped is final: a late role change must not make the link startable again.
    if (m_role != link_role::stopped) m_role = role;
}

message_id push_sink_bonded_link::connect_message_id() const
{
    // Any role but master, stopped included, gives the slave message.
    return m_role == link_role::master ? V2_PUSH_SOURCE_BONDED_MASTER : V2_PUSH_SOURCE_BONDED_SLAVE;
}

void push_sink_bonded_link::set_nic_settings(bool backup, std::uint32_t max_bitrate)
{
    const sink_lock lock(m_mutex);
    // Stored before the early return, so that a change of the backup flag alone still takes
    // effect.
    m_backup = m_config.target.backup = backup;
    // The exchange stores the new cap and yields the old one, so the limiter is left alone when
    // they are equal. Since the cap is kept in m_config, the next start uses it too.
    if (std::exchange(m_config.target.max_bitrate, max_bitrate) == max_bitrate) return;
    m_settings.max_bitrate = max_bitrate;
    // To the limiter, 0 would mean the maximum that it was made with.
    apply_max_limit(max_bitrate != 0 ? max_bitrate : m_max_packet_rate * bits_per_packet, m_irregular);
}

link_target push_sink_bonded_link::target() const
{
    const sink_lock lock(m_mutex);
    return m_config.target;
}

// The FEC is the bonded sink's business, so the filter starts without.
bool push_sink_bonded_link::source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char,
                                         std::uint32_t)
{
    VEMO_LOG(debug, general) << "push_sink_bonded_link::source_ready - max_packet_rate=" << max_packet_rate
                             << " source_ssrc=" << source_ssrc << " id=" << get_id()
                             << " stream=" << get_stream();
    return push_sink_2::source_ready(max_packet_rate, source_ssrc, '\0', 0);
}

void push_sink_bonded_link::on_activity(const buffer_handle& packet)
{
    {
        // The mutex is held for this block only. The listener takes its own mutex and calls links
        // while holding it, so calling it with this one held could deadlock.
        const sink_lock lock(m_mutex);
        register_host();
    }
    if (!is_bonded_link_packet(packet_type_of(packet.data()))) return network_sink::on_activity(packet);

    buffer_handle unwrapped = packet;
    // Only the local handle is moved past the outer header; the caller's keeps its offset.
    unwrapped.set_offset(packet.offset() + std::int32_t{packet_header_size});
    if (const auto owner = listener()) owner->on_sink_packet(shared_from_this(), unwrapped);
}

void push_sink_bonded_link::store_alt_keepalive(const keep_alive_2_msg& message)
{
    const sink_lock lock(m_mutex);
    const std::int64_t now = now_ms();
    // Reports over other links can arrive out of order. With 500 packets on record, a report of
    // 480 that comes 3 s later is dropped, but after 16 s it is accepted as a new count. An equal
    // count replaces the record and so renews its time.
    const bool overtaken = m_alt_keepalive &&
                           message.report.network.recv < m_alt_keepalive->report.network.recv &&
                           now - m_alt_keepalive->received_ms <= alt_keepalive_recount_ms;
    if (!overtaken) m_alt_keepalive = alt_keepalive{message.report, message.flow_id, now};
}

std::optional<congestion_report> push_sink_bonded_link::get_congestion() const
{
    const sink_lock lock(m_mutex);
    // Empty until the first report of a session, which the bonded sink reads as no congestion.
    return m_congestion;
}

// The distributor divides forced traffic by this figure: with links at 3,000,000 and 1,000,000,
// the first earns three quarters of the credit.
std::uint64_t push_sink_bonded_link::bitrate_limit() const
{
    return get_limiter_info().value_or(limiter_info{}).bitrate_limit;
}

std::uint8_t push_sink_bonded_link::update_limiter(limiter& rate, limiter_report report,
                                                   congestion_report& congestion)
{
    // The limiter measures nothing from a report that it ignores, and that must not pass for a clear path.
    congestion = m_congestion.value_or(congestion);
    const std::uint8_t flow = network_sink::update_limiter(rate, report, congestion);
    m_congestion = congestion;
    return flow;
}

void push_sink_bonded_link::decay_limiter(limiter& rate)
{
    // Taking the report out means that it serves once. If no newer one arrives before the next
    // call, the limiter decays.
    const std::optional<alt_keepalive> alt = std::exchange(m_alt_keepalive, std::nullopt);
    if (!alt) {
        VEMO_LOG(info, general) << "push_sink_bonded_link::decay_limiter no alt keepalive id=" << get_id()
                                << " stream=" << get_stream();
        return network_sink::decay_limiter(rate);
    }

    const std::chrono::milliseconds age{now_ms() - alt->received_ms};
    // The unary plus prints the one-byte flow ids as numbers and not as characters.
    const auto log = [&](const char* verdict) {
        VEMO_LOG(info, general) << "push_sink_bonded_link::decay_limiter " << verdict << " id=" << get_id()
                                << " time_from_recv=" << age.count() << " old_flow=" << +flow_id()
                                << " flow=" << +alt->flow_id << " stream=" << get_stream();
    };
    // The limit stays as it is here, with neither an update nor a decay.
    if (alt->flow_id == no_flow_yet) return log("never had packets. ignoring alt keepalive");
    // With a keepalive timeout of 3000 ms, a report aged 4000 ms is still used and one aged 4001
    // ms is not. An age of zero or less is also turned away.
    if (age <= 0ms || age > keepalive_timeout() + alt_keepalive_grace) {
        log("old alt keepalive");
        return network_sink::decay_limiter(rate);
    }

    log("have alt keepalive");
    // The link's own report is at least this late, which is all that is known about its round trip.
    const auto rtt_ms = static_cast<int>(keepalive_timeout().count());
    congestion_report congestion;
    // This goes through the override above, so m_congestion is brought up to date as well and the
    // local record can be discarded.
    update_limiter(rate, {.flow = alt->flow_id, .received = alt->report, .rtt_ms = rtt_ms, .force = true},
                   congestion);
}

}  // namespace vemo
