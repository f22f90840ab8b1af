// The limiter of a push session, and how the encoder and the FEC follow its decisions.

#include "sinks/push/push_sink_2.h"

#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/arq/qos_send_filter.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {

/// Policy files are looked for in the working directory of the host's process.
constexpr std::string_view policy_directory = ".";

constexpr std::uint32_t default_step_time = 10;
/// Below this step time the limiter is wary, and resends weigh more.
constexpr std::uint32_t wary_step_time = 20;
constexpr std::uint32_t hopeless_jitter_ms = 2000;

template <class Narrow>
Narrow saturated(std::uint64_t value)
{
    return static_cast<Narrow>(std::min<std::uint64_t>(value, std::numeric_limits<Narrow>::max()));
}

/// The whole of the traffic as a percentage of its media. Adaptive FEC takes only what the media leaves.
std::uint64_t gross_percent(const fec_settings& fec)
{
    return 100 + static_cast<std::uint64_t>(fec.adaptive ? 0 : fec.overhead);
}

bool is_plain_file_name(std::string_view name)
{
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

void push_sink_2::adopt_fec(const fec_settings& fec)
{
    m_fec = fec;
    m_fec.overhead = std::max(fec.overhead, 0);
}

// Adaptive FEC trades FEC for resends or for the encoder's bitrate, so it needs one of them.
void push_sink_2::settle_adaptive_fec()
{
    if (!m_arq_enabled && !m_settings.encoder) m_fec.adaptive = false;
}

bool push_sink_2::needs_limiter() const
{
    return m_settings.encoder || (m_fec.adaptive && m_fec.enabled);
}

std::uint32_t push_sink_2::encoder_max_bitrate() const
{
    return m_settings.encoder ? m_settings.encoder.max_bitrate : 0;
}

void push_sink_2::set_fec_config(const fec_settings& fec)
{
    const sink_lock lock(m_mutex);
    adopt_fec(fec);
    settle_adaptive_fec();
    if (m_send_filter) m_send_filter->set_fec_overhead(m_fec.overhead, m_fec.block_ms);
    // A sink that always has a limiter keeps the one it has.
    if (push_sink_2::needs_limiter())
        init_limiter();
    else
        drop_limiter();
}

fec_settings push_sink_2::get_fec_config() const
{
    const sink_lock lock(m_mutex);
    return m_fec;
}

void push_sink_2::init_limiter()
{
    const encoder_control& encoder = m_settings.encoder;
    if (encoder) {
        encoder_feedback(encoder.max_bitrate, true);
        m_encoder_driven = true;
        if (encoder.step_time < wary_step_time)
            m_arq_weight = static_cast<int>(wary_step_time - encoder.step_time) / 4 + 2;
    }

    auto rate = std::make_unique<limiter>(make_limiter_options());
    rate->set_listener(this);
    if (encoder && m_fec.adaptive) load_policy(*rate);
    m_limiter = std::move(rate);
    read_packet_rates();
}

void push_sink_2::drop_limiter()
{
    m_limiter.reset();
}

limiter_options push_sink_2::make_limiter_options() const
{
    const encoder_control& encoder = m_settings.encoder;
    const std::uint64_t own_max =
        m_settings.max_bitrate != 0 ? m_settings.max_bitrate : m_max_packet_rate * bits_per_packet;
    const std::uint64_t max_bitrate = encoder ? encoder.max_bitrate : own_max;
    const std::uint64_t min_bitrate = encoder ? encoder.min_bitrate : 0;
    const std::uint32_t step_time = encoder ? encoder.step_time : default_step_time;
    const std::int32_t latency_seconds = std::max(m_settings.timing.max_latency, 0) / 1000;

    return {.id = get_stream() + "/" + get_id(),
            .max_packet_rate = m_max_packet_rate,
            .destination = m_remote_endpoint.address(),
            .initial_bitrate = m_saved_limit.value_or(max_bitrate),
            .sensitivity = step_time,
            .live = true,
            .min_bitrate = min_bitrate * gross_percent(m_fec) / 100,
            .max_bitrate = max_bitrate * gross_percent(m_fec) / 100,
            .overhead = m_fec.overhead / (latency_seconds + 1),
            .encoder_driven = m_encoder_driven,
            .loss_tolerant = m_fec.adaptive,
            .irregular = m_irregular,
            .low_rate = m_low_rate,
            .min_update_interval_ms = encoder ? encoder.update_interval_ms : 0,
            .up_step = step_time / 10 + 1,
            .light_jitter = m_settings.timing.light_jitter};
}

void push_sink_2::load_policy(limiter& rate) const
{
    const bool learn = m_settings.encoder.policy_learns;
    const std::string directory(policy_directory);

    // The stream id comes from outside, and must not lead out of the directory.
    if (const std::string stream = get_stream(); is_plain_file_name(stream)) {
        const std::string file = directory + "/policy_" + stream + ".json";
        VEMO_LOG(info, general) << "push_sink_2::init_limiter - trying to load stream specific policy file."
                                << " stream=" << get_id() << " policy file=" << file;
        if (rate.load_stream_policy(file, m_fec.overhead, learn)) {
            VEMO_LOG(info, general)
                << "push_sink_2::init_limiter-stream specific policy file loaded successfully."
                << " stream=" << get_id();
            return;
        }
    }
    VEMO_LOG(info, general) << "push_sink_2::init_limiter - failed to load stream specific policy file. "
                               "trying default  policy file."
                            << " stream=" << get_id();

    if (rate.load_default_policy(directory + "/policy.json", m_fec.overhead, learn)) {
        VEMO_LOG(info, general)
            << "push_sink_2::init_limiter-default policy file loaded successfully. stream=" << get_id();
    } else {
        VEMO_LOG(warning, general) << "push_sink_2::init_limiter- failed to load default policy file. stream="
                                   << get_id();
    }
}

void push_sink_2::on_limit_updated(std::uint64_t bitrate, int& overhead, bool had_drops)
{
    VEMO_LOG(info, general) << "push_sink_2::on_limit_updated - id=" << get_id() << " bitrate=" << bitrate
                            << " overhead=" << overhead << " had_drops=" << had_drops
                            << " stream=" << get_stream() << " this=" << this;
    if (m_settings.encoder) encoder_feedback(bitrate, had_drops);
    if (m_fec.adaptive && m_fec.enabled && m_send_filter) adapt_fec(overhead);
    // A limit that only decayed says nothing about the path.
    if (m_limiter_idle) m_saved_limit = bitrate;
}

void push_sink_2::adapt_fec(int& overhead)
{
    const receiver_statistics& received = m_reports.statistics();
    const std::uint32_t jitter = received.network.jitter;
    const std::uint64_t resend_time_ms = 2 * std::uint64_t{jitter} / 3 + m_rtt.smallest_ms();
    const std::uint32_t latency_ms = std::min<std::uint32_t>(received.network.value_12, m_latency);

    int max_fec = m_send_filter->get_adaptive_fec_max_overhead(saturated<std::uint32_t>(resend_time_ms),
                                                               static_cast<int>(received.loss_times_1000),
                                                               latency_ms, m_fec.overhead);
    if (jitter >= hopeless_jitter_ms) max_fec = 0;
    VEMO_LOG(debug, data_path) << "push_sink_2::on_limit_updated - id=" << get_id() << " max_fec=" << max_fec
                               << " overhead=" << overhead << " max_fec_config=" << m_fec.overhead
                               << " jitter=" << jitter << " stream=" << get_stream();

    // With encoder control it is the policy that steers the FEC.
    if (m_settings.encoder) max_fec = m_fec.overhead;
    m_send_filter->set_fec_overhead(std::min(overhead, max_fec), m_fec.block_ms);
    overhead = std::min(overhead, m_fec.overhead);
}

void push_sink_2::encoder_feedback(std::uint64_t bitrate, bool force)
{
    if (bitrate == m_last_encoder_target && !force) return;

    // The limit can exceed what the host allows its encoder: the server may name a higher cap, or change the
    // FEC for which the limiter was given room.
    const auto media_share = saturated<std::uint32_t>(bitrate * 100 / gross_percent(m_fec));
    const std::uint32_t target = std::min(media_share, m_settings.encoder.max_bitrate);
    m_settings.encoder.setter(target, force);
    VEMO_LOG(info, general) << "push_sink_2::encoder_feedback target=" << target << " fec=" << m_fec.overhead
                            << " padding=" << m_hold_fec << " prev=" << m_last_encoder_target
                            << " new=" << bitrate << " iframe=" << force << " id=" << get_id()
                            << " stream=" << get_stream();
    m_last_encoder_target = bitrate;
    set_flow_param(saturated<std::int32_t>(bitrate));
}

}  // namespace vemo
