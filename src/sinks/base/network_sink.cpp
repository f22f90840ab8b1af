// The life of a network sink: start and stop, the send filter's set-up, the watchdog, failure, and the
// queries.

#include "sinks/base/network_sink.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/protocol/session_messages.h"
#include "core/common/runtime/addresses.h"
#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/arq/vemo_live_send_filter.h"
#include "sinks/base/packet_accumulator.h"
#include "ts/toolkit/ts_compressor.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {

constexpr std::uint32_t control_buffer_size = 1452;
constexpr std::uint32_t control_buffer_count = 32;

constexpr auto first_check_delay = 4500ms;
constexpr auto check_interval = 1000ms;
constexpr auto longest_check_interval = 5000ms;
constexpr auto timeout_margin = 100ms;
constexpr auto decay_interval = 1500ms;

/// The packets that the retransmission store may have to hold, with 20-bit and with 16-bit sequence numbers.
constexpr std::uint64_t max_store_high = 0x80000;
constexpr std::uint64_t max_store_normal = 40960;
constexpr version_info last_version_without_high_mode{1, 14, 0, 41720};

/// An event that never happened is as old as can be.
std::int64_t age_of(std::int64_t time_ms, std::int64_t now)
{
    return time_ms == 0 ? std::numeric_limits<std::int32_t>::max() : now - time_ms;
}

int saturated_int(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

network_sink::network_sink(io_context& io_service, options settings)
    : data_sink(std::move(settings.who)),
      m_io_service(io_service),
      m_untimed(settings.untimed),
      m_flag_byte(settings.header_pool),
      m_mtu(settings.mtu),
      m_pid_stats_enabled(settings.count_pids),
      m_pool({.buffer_size = control_buffer_size,
              .chunk_size = control_buffer_count,
              .grow = false,
              .name = "netsinksend"}),
      m_watchdog(io_service)
{
    network_sink::set_byte_counters(settings.counters);
    VEMO_LOG(info, general) << "network_sink::network_sink - id=" << get_id() << " stream=" << get_stream();
}

network_sink::~network_sink()
{
    VEMO_LOG(info, general) << "network_sink::~network_sink - id=" << get_id() << " stream=" << get_stream();
    if (m_send_recv) m_send_recv->stop();
}

bool network_sink::start()
{
    const sink_lock lock(m_mutex);
    return start_locked();
}

bool network_sink::start_locked()
{
    if (!m_stopped) return false;
    m_stopped = false;
    m_disconnecting = false;
    VEMO_LOG(debug, general) << "network_sink::start id = " << get_id();

    clear_flags();
    m_connect_time = m_last_activity = m_last_keepalive = now_ms();
    if (m_accumulation_mtu != 0) setup_accumulator();
    arm_watchdog(first_check_delay);
    return true;
}

bool network_sink::stop()
{
    // This may be the last reference to the owner, and the owner may hold the last one to this sink.
    const auto former_listener = listener();
    data_sink::stop();
    const sink_lock lock(m_mutex);
    return stop_locked();
}

bool network_sink::stop_locked()
{
    if (m_stopped) return false;
    const receiver_stats_block& received = m_reports.statistics().network;
    VEMO_LOG(debug, general) << "network_sink::stop - stats; recv=" << received.recv
                             << " dropped=" << received.dropped << " duplicates=" << received.duplicates
                             << " jitter=" << received.jitter << " rtt=" << m_stats.sent.rtt_ms
                             << " id=" << get_id();

    if (const auto channel = std::move(m_send_recv)) channel->stop();
    if (const auto filter = std::move(m_send_filter)) filter->stop();
    m_watchdog.cancel();
    m_accumulator.reset();
    m_stopped = true;
    m_state = sink_state::idle;
    return true;
}

bool network_sink::init_network(std::shared_ptr<sendrecv_logic> channel)
{
    if (m_send_recv) return false;
    m_send_recv = std::move(channel);
    m_send_recv->start(shared_as<network_sink>());
    m_remote_endpoint = m_send_recv->get_remote_address();
    m_remote_port = m_remote_endpoint.port();
    choose_byte_counter();
    VEMO_LOG(info, general) << "network_sink::init_network - id=" << get_id() << " stream=" << get_stream()
                            << " to=" << m_remote_endpoint;

    if (m_pending_control) send_control(std::move(m_pending_control), control_kind::request);
    return true;
}

bool network_sink::init_qos(std::uint32_t ssrc, const session_timing& timing)
{
    if (m_send_filter) return false;
    m_ssrc = ssrc;
    // The latency is unsigned on the wire, so a negative one is one that is too large.
    m_latency = static_cast<std::uint16_t>(std::min(static_cast<std::uint32_t>(timing.max_latency), 0xFFFFu));
    VEMO_LOG(info, general) << "network_sink::init_qos  latency=" << m_latency << " mpr=" << m_max_packet_rate
                            << " allow_high=" << m_allow_high << " id=" << get_id()
                            << " stream=" << get_stream();

    const std::uint64_t max_store = m_max_packet_rate * std::max<std::uint64_t>(m_latency, 1000) / 1000 + 1;
    if (max_store > max_store_high) {
        VEMO_LOG(warning, general) << "network_sink::init_qos max store too high.  max_store=" << max_store
                                   << " mpr=" << m_max_packet_rate << " latency=" << m_latency
                                   << " id=" << get_id() << " stream=" << get_stream();
        set_status(status_code::bitrate_latency_too_high);
        return false;
    }

    make_send_filter();
    m_send_filter->set_stream_id(ssrc);
    m_send_filter->set_latency(m_latency, max_store > max_store_normal && may_use_high_mode());
    m_send_filter->set_packet_size(m_mtu);
    return true;
}

bool network_sink::may_use_high_mode() const
{
    if (!m_allow_high) return false;
    if (m_remote_version > last_version_without_high_mode) return true;
    const auto& [major, minor, patch, build] = m_remote_version;
    VEMO_LOG(warning, general)
        << "network_sink::init_qos remote version doesn't support high bitrate. remote=" << +major << "."
        << +minor << " ." << +patch << "." << build << " id=" << get_id() << " stream=" << get_stream();
    return false;
}

void network_sink::make_send_filter()
{
    m_send_filter = std::make_unique<vemo_live_send_filter>(
        *this, live_send_filter::options{.id = get_name() + "-" + std::to_string(kind()),
                                         .short_stream_id = m_short_stream_id,
                                         .stamp_send_time = m_timestamp_flag,
                                         .hold_fec = m_hold_fec,
                                         .header_pool = m_flag_byte,
                                         .fragment_lists = m_accumulator != nullptr});
}

bool network_sink::source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char fec_type,
                                std::uint32_t bitrate)
{
    VEMO_LOG(debug, general) << "network_sink::source_ready - max_packet_rate=" << max_packet_rate
                             << " source_ssrc=" << source_ssrc << " id=" << get_id();
    std::uint64_t rate = max_packet_rate;
    if (m_accumulator) {
        // Gathered datagrams leave when they are full or when the delay is over, whichever is more often.
        const auto delay = static_cast<std::uint64_t>(m_accumulation_delay);
        rate = std::max(std::min(rate, (delay + 1000) / delay), rate * 1500 / m_mtu);
    }
    m_source_ssrc = source_ssrc;
    m_max_packet_rate = static_cast<std::uint32_t>(saturated_int(rate));

    // A filter that pads makes twice the FEC, and holds most of it back.
    const auto overhead = static_cast<std::uint64_t>(m_fec.enabled ? std::max(m_fec.overhead, 0) : 0);
    if (m_send_filter) {
        m_send_filter->start({.max_packet_rate = saturated_int(rate),
                              .fec = {.overhead = saturated_int(m_hold_fec ? 2 * overhead : overhead),
                                      .min_latency_ms = m_fec.block_ms,
                                      .type = fec_type,
                                      .bitrate = bitrate},
                              .arq = m_arq_enabled});
    }
    return true;
}

void network_sink::arm_watchdog(std::chrono::milliseconds delay)
{
    m_watchdog.expires_after(delay);
    m_watchdog.async_wait([self = shared_as<network_sink>()](const error_code& result) {
        self->check_connection_status(result);
    });
}

void network_sink::check_connection_status(const error_code& result)
{
    sink_lock lock(m_mutex);
    if (result || m_stopped || m_state == sink_state::idle) return;

    const std::int64_t now = now_ms();
    const std::chrono::milliseconds age{age_of(m_last_activity, now)};
    const std::int64_t keepalive_age = age_of(m_last_keepalive, now);
    VEMO_LOG(debug, general) << "network_sink::check_connection_status - " << get_id()
                             << " activity dtime=" << age.count() << " keepalive dtime=" << keepalive_age;
    decay_if_overdue(now, age.count(), keepalive_age);

    if (age > m_timeout) {
        VEMO_LOG(warning, general) << "network_sink::check_connection_status - " << get_id() << " - TIME OUT";
        VEMO_LOG(debug, general) << "network_sink::check_connection_status TIMEOUT. self: " << get_id()
                                 << " m_last_activity: " << m_last_activity
                                 << " millis_passed: " << age.count();
        return fail(lock, status_code::timeout);
    }

    // Without a limiter to decay there is nothing to do until just after the time-out.
    const bool may_sleep = !m_limiter && age + check_interval < m_timeout;
    arm_watchdog(may_sleep ? std::min(m_timeout + timeout_margin - age, longest_check_interval)
                           : check_interval);
}

void network_sink::decay_if_overdue(std::int64_t now, std::int64_t activity_age, std::int64_t keepalive_age)
{
    if (!m_limiter || m_state != sink_state::connected) return;
    if (std::max(activity_age, keepalive_age) <= keepalive_timeout().count()) return;
    if (age_of(m_last_decay, now) <= decay_interval.count()) return;
    m_last_decay = now;
    decay_limiter(*m_limiter);
}

void network_sink::decay_limiter(limiter& rate)
{
    m_limiter_idle = false;
    rate.decay_limit();
    m_limiter_idle = true;
}

void network_sink::network_failure(bool quiet)
{
    // Senders and status readers learn of it at once, even while the mutex is busy.
    sink_state before = m_state;
    while (before != sink_state::idle && !m_state.compare_exchange_weak(before, sink_state::failing)) {
    }
    sink_lock lock(m_mutex);
    end_session(lock, quiet);
}

void network_sink::fail(status_code reason)
{
    sink_lock lock(m_mutex);
    fail(lock, reason);
}

void network_sink::fail(sink_lock& lock, status_code reason, bool quiet, std::string detail)
{
    // The first cause stays: what goes wrong afterwards only follows from it.
    if (m_state != sink_state::idle) set_status(reason, std::move(detail));
    end_session(lock, quiet);
}

void network_sink::end_session(sink_lock& lock, bool quiet)
{
    if (m_state.exchange(sink_state::idle) == sink_state::idle) return lock.unlock();
    m_watchdog.cancel();
    m_reports.clear_rates();
    m_stats.fec.bitrate = m_stats.fec.packet_rate = 0;
    lock.unlock();

    const auto owner = listener();
    VEMO_LOG(info, general) << "network_sink::network_failure - error=" << error_text() << " extended "
                            << extended_error_text() << " notify=" << quiet << " handler=" << owner.get()
                            << " id=" << get_id() << " stream=" << get_stream();
    if (owner && !quiet) owner->on_data_sink_fatal_error(shared_from_this());
}

void network_sink::async_disconnect(status_code error)
{
    if (m_disconnecting.exchange(true)) return;
    VEMO_LOG(info, general) << "network_sink::async_disconnect - going to disconnect. error=" << error
                            << "id=" << get_id() << " stream=" << get_stream();
    asio::post(m_io_service, [self = shared_as<network_sink>(), error] { self->disconnect_and_fail(error); });
}

void network_sink::disconnect_and_fail(status_code reason)
{
    sink_lock lock(m_mutex);
    send_farewell(disconnect_msg{static_cast<std::int32_t>(reason)});
    fail(lock, reason);
}

bool network_sink::disconnect(status_code reason)
{
    const sink_lock lock(m_mutex);
    set_status(reason);
    return !m_stopped && send_disconnects();
}

bool network_sink::send_disconnects()
{
    return send_farewell(disconnect_msg{static_cast<std::int32_t>(status())});
}

void network_sink::set_byte_counters(const byte_counters& counters)
{
    const sink_lock lock(m_mutex);
    data_sink::set_byte_counters(counters);
    choose_byte_counter();
}

void network_sink::choose_byte_counter()
{
    const byte_counters counters = get_byte_counters();
    m_byte_counter =
        is_local_address(m_remote_endpoint.address()) ? counters.local_peers : counters.public_peers;
}

bool network_sink::set_stream_text(const std::string& stream)
{
    const sink_lock lock(m_mutex);
    m_rtt.rebase();
    return data_sink::set_stream_text(stream);
}

void network_sink::set_local_info(std::uint16_t remote_port, const std::string& text,
                                  const std::string& text_2)
{
    const sink_lock lock(m_mutex);
    m_remote_port = remote_port;
    m_local_text = text;
    m_local_text_2 = text_2;
}

void network_sink::set_limiter_flag()
{
    const sink_lock lock(m_mutex);
    if (m_limiter) m_limiter->lock_limit();
}

void network_sink::update_limiter_flag(bool locked)
{
    const sink_lock lock(m_mutex);
    if (!m_limiter) return;
    m_limiter->reset();
    if (locked)
        m_limiter->lock_limit();
    else
        m_limiter->unlock_limit();
}

bool network_sink::get_stats(sink_statistics& stats) const
{
    const sink_lock lock(m_mutex);
    stats = m_stats;
    return true;
}

bool network_sink::get_network_stats(receiver_statistics& stats) const
{
    const sink_lock lock(m_mutex);
    stats = m_reports.statistics();
    return true;
}

std::optional<limiter_info> network_sink::get_limiter_info() const
{
    const sink_lock lock(m_mutex);
    if (!m_limiter) return std::nullopt;
    return limiter_info{m_limiter->is_congested(), m_limiter->get_bitrate_limit()};
}

std::int64_t network_sink::get_uptime_seconds() const
{
    const sink_lock lock(m_mutex);
    return m_connect_time == 0 || m_last_activity == 0 ? 0 : nearest_second(m_last_activity - m_connect_time);
}

std::uint16_t network_sink::get_latency() const
{
    const sink_lock lock(m_mutex);
    return m_latency;
}

std::uint32_t network_sink::get_ssrc() const
{
    const sink_lock lock(m_mutex);
    return m_ssrc;
}

host_port network_sink::get_server_address() const
{
    const sink_lock lock(m_mutex);
    return {canonical_text(m_remote_endpoint.address()), m_remote_port};
}

remote_endpoint_info network_sink::get_remote_endpoint() const
{
    const sink_lock lock(m_mutex);
    return {canonical_text(m_remote_endpoint.address()), m_remote_endpoint.port(), m_alt_port};
}

std::uint16_t network_sink::get_flow_value() const
{
    const sink_lock lock(m_mutex);
    return m_remote_port;
}

std::string network_sink::get_local_text() const
{
    const sink_lock lock(m_mutex);
    return m_local_text;
}

std::string network_sink::get_local_text_2() const
{
    const sink_lock lock(m_mutex);
    return m_local_text_2;
}

bool network_sink::is_dtls_active() const
{
    const sink_lock lock(m_mutex);
    return m_send_recv && m_send_recv->dtls_enabled();
}

certificate_details network_sink::get_certificate_details() const
{
    const sink_lock lock(m_mutex);
    return m_send_recv ? m_send_recv->get_certificate_details() : certificate_details{};
}

}  // namespace vemo
