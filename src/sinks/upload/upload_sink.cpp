/*
 * Runs the sending side of one upload, from the request to the server until the stop. `start`
 * sends the request, the reply leads through `accept_session`, which sets up the limiter, the send
 * filter and the window, and then the listener is told. From there `send_data` serves the resend
 * queue first and lets a new packet pass only if the window admits it. Losses reported by the
 * filter or found by a probe end up in that same queue, and the server's confirmations move the
 * window. Session state is changed under the sink mutex, which is released before the listener
 * hears of a ready session or a new play rate.
 */
#include "sinks/upload/upload_sink.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/protocol/connect_messages.h"
#include "core/common/protocol/session_messages.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_network.h"
#include "rate_control/limiter.h"
#include "reliability/arq/progressive_send_filter.h"
#include "sinks/upload/file_packet.h"

namespace vemo {

namespace {

constexpr std::int32_t min_latency_ms = 4000;
constexpr std::uint64_t limiter_min_bitrate = 1000;
constexpr std::uint64_t limiter_max_bitrate = 1'000'000'000;

// A target with a scheme is complete and stays as it is. Any other is taken as a folder that gets
// the last part of the local name: "videos" and "/data/clip.mp4" give "videos/clip.mp4", and an
// empty target gives "clip.mp4".
std::string remote_path(std::string target, std::string_view local_name)
{
    if (target.find("://") != target.npos) return target;
    if (!target.empty() && !target.ends_with('/') && !target.ends_with('\\')) target += '/';
    if (const std::size_t slash = local_name.rfind('/'); slash != local_name.npos)
        local_name.remove_prefix(slash + 1);
    return target.append(local_name);
}

session_timing usable_timing(session_timing timing)
{
    // Raised before the comparison, so a hint is judged by the latency really used. With a latency
    // of 1000 and a hint of 3000 the latency becomes 4000 and the hint stays; a hint of 5000 would
    // become 4000 / 3 = 1333.
    timing.max_latency = std::max(timing.max_latency, min_latency_ms);
    if (timing.max_latency < timing.rtt_hint) {
        VEMO_LOG(error, general) << "upload_sink::start rtt_hint higher than max-latency. rtt_hint="
                                 << timing.rtt_hint << " max-latency=" << timing.max_latency;
        timing.rtt_hint = timing.max_latency / 3;
    }
    return timing;
}

status_code status_of_refused_upload(protocol_result result)
{
    // Only for a reply that is not OK. A full and a busy server look the same to the caller, and a
    // result without a case here becomes `unknown`.
    switch (result) {
    case PROTOCOL_PID_ERROR: return status_code::protocol;
    case PROTOCOL_SERVER_FULL_ERROR:
    case PROTOCOL_BUSY_ERROR: return status_code::full;
    case PROTOCOL_NOT_SUPPORTED_ERROR: return status_code::not_supported;
    case PROTOCOL_ALREADY_CONNECTED: return status_code::rejected;
    case PROTOCOL_AUTHENTICATION_ERROR: return status_code::authentication;
    default: return status_code::unknown;
    }
}

}  // namespace

upload_sink::upload_sink(io_context& io_service, options settings)
    : network_sink(io_service, {.who = {.listener = std::move(settings.listener),
                                        .id = std::move(settings.user),
                                        .stream = std::move(settings.file_name),
                                        .stream_key = settings.password},
                                .untimed = settings.untimed}),
      m_resends(*this, get_id())
{}

// Opening and closing.

bool upload_sink::start(start_options settings)
{
    VEMO_LOG(info, general) << "upload_sink::start id = " << get_id();
    const sink_lock lock(m_mutex);
    if (!start_locked()) return false;

    m_file_transfer = true;
    m_settings = std::move(settings);
    m_settings.timing = usable_timing(m_settings.timing);
    if (!init_network(std::move(m_settings.channel)) || !send_upload_request()) return false;
    // Comes last, when the state is `connecting` and the request has been handed over:
    // `on_nelt_reply` ignores an upload reply in any other state. If a step above fails, the
    // network is never attached.
    m_settings.network->attach_to_worker();
    return true;
}

bool upload_sink::send_upload_request()
{
    // Without a free buffer the start fails at once; nothing here waits for one.
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(error, general) << "upload_sink::start - NO BUFFERS!!";
        return false;
    }
    const push_source_2_request request{.user = get_id(),
                                        .password = get_stream_key().to_string(),
                                        .file_upload = true,
                                        .params = {.max_latency = m_settings.timing.max_latency},
                                        .stream_id = remote_path(m_settings.target, get_name())};
    if (!write_message(packet, request, m_settings.file)) {
        VEMO_LOG(error, general)
            << "upload_sink::start - the remote path is too long for a control packet. id=" << get_id();
        return false;
    }

    // Set before the request leaves, so that its reply finds the state it needs.
    m_state = sink_state::connecting;
    // The requested rate stands until `source_ready` replaces it with the one the server grants.
    m_max_packet_rate = m_settings.file.packet_rate;
    // The channel repeats the request, so a first send that has to wait for DTLS is no failure.
    send_control(std::move(packet), control_kind::request);
    return true;
}

void upload_sink::on_nelt_reply(const buffer_handle& packet)
{
    const auto header = read_reply_header(packet);
    if (header && header->id == V2_PUSH_SOURCE_2) {
        // As the request may be repeated, so may its reply. A second one is ignored, since
        // accepting it would replace the limiter and restart the filter in the middle of a
        // session.
        if (m_state == sink_state::connecting) handle_upload_reply(message_of(packet));
        return;
    }
    network_sink::on_nelt_reply(packet);
    // This was the reply to the upload request, and no other will come.
    if (m_state == sink_state::connecting) fail(status_code::protocol);
}

void upload_sink::handle_upload_reply(byte_view message)
{
    const auto reply = push_source_2_reply::decode(message);
    if (reply.header.status != PROTOCOL_OK) {
        VEMO_LOG(info, general) << "upload_sink::on_nelt_reply V2_UPLOAD_FILE id = " << get_id()
                                << " error - " << protocol_result_name(reply.header.status);
        return fail(status_of_refused_upload(reply.header.status));
    }
    VEMO_LOG(info, general) << "upload_sink::on_nelt_reply V2_PUSH_SOURCE_2 id = " << get_id() << " all ok.";
    const auto answer = upload_file_reply_block::decode(trailer_of(message));

    sink_lock lock(m_mutex);
    if (!accept_session(reply.ssrc, answer.packet_rate)) return fail(lock, status());
    // The listener is called without the mutex, so it may call back into the sink, and locks of
    // its own are not taken inside this one.
    lock.unlock();
    if (const auto owner = std::dynamic_pointer_cast<upload_sink_listener>(listener()))
        owner->on_upload_sink_ready(answer);
}

bool upload_sink::accept_session(std::uint32_t ssrc, std::uint32_t packet_rate)
{
    // In bits/s, and widened first because the product can exceed 32 bits: 1,000,000 packets/s of
    // 1000 bytes are 8,000,000,000. The limiter starts at this or at the cap, whichever is lower.
    const std::uint64_t granted_bitrate = std::uint64_t{packet_rate} * m_settings.file.payload_size * 8;
    m_limiter = std::make_unique<limiter>(
        limiter::options{.id = get_id() + '@' + get_name(),
                         .max_packet_rate = packet_rate,
                         .destination = m_remote_endpoint.address(),
                         .initial_bitrate = std::min(granted_bitrate, m_settings.initial_rate_cap),
                         .use_cache = true,
                         .min_bitrate = limiter_min_bitrate,
                         .max_bitrate = limiter_max_bitrate});

    m_send_recv->set_ssrc(ssrc);
    // The resend queue reads and writes packet headers with this id, so it has to match the
    // session before a resend is queued.
    m_resends.set_value(ssrc);
    // The rate is checked against the largest store of sent packets, and without a store any rate will do.
    if (m_settings.resend_from_file) m_max_packet_rate = 0;
    if (!init_qos(ssrc, m_settings.timing)) return false;
    // Uses `m_send_filter` without a check, and so may run only after `init_qos` has succeeded.
    source_ready(packet_rate, 0, 0, 0);
    m_state = sink_state::connected;
    return true;
}

void upload_sink::make_send_filter()
{
    m_send_filter = std::make_unique<progressive_send_filter>(*this);
    // The sink is the filter's provider, so a packet the filter has to ask for goes through
    // `give_late_data` into the resend queue.
    m_send_filter->set_late_data_provider(this);
}

bool upload_sink::source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char, std::uint32_t)
{
    VEMO_LOG(debug, general) << "upload_sink::source_ready - max_packet_rate=" << max_packet_rate
                             << " source_ssrc=" << source_ssrc << " id=" << get_id();
    m_source_ssrc = source_ssrc;
    // Capped because the filter takes the rate as an `int`, and a larger value would not fit.
    m_max_packet_rate = std::min<std::uint32_t>(max_packet_rate, std::numeric_limits<int>::max());
    m_send_filter->start(
        {.max_packet_rate = static_cast<int>(m_max_packet_rate), .cache = !m_settings.resend_from_file});

    // The number of packets that may be sent within the latency: 1000 packets/s and 4000 ms give
    // 4000.
    const std::uint64_t within_latency = std::uint64_t{m_max_packet_rate} * m_latency / 1000;
    const std::uint64_t cached = m_send_filter->get_cache_size();
    // A window larger than the store would let packets leave the store unconfirmed, with nothing
    // left to resend. A store of 3000 thus cuts 4000 to 3000; a size of 0 means there is no store
    // and sets no limit.
    m_window.set_capacity(cached != 0 ? std::min(within_latency, cached) : within_latency);
    return true;
}

bool upload_sink::set_late_data_provider(late_data_provider* provider)
{
    const sink_lock lock(m_mutex);
    // This provider serves the resend queue only. The filter's provider remains the sink.
    m_resends.set_late_data_provider(provider);
    return true;
}

bool upload_sink::send_disconnect(status_code reason, bool flag)
{
    const sink_lock lock(m_mutex);
    return !m_stopped && send_farewell(disconnect_flag_msg{static_cast<std::int32_t>(reason), flag});
}

bool upload_sink::stop_locked()
{
    if (!network_sink::stop_locked()) return false;
    // Moved out first, so the member is already empty while the network stops, and the handle is
    // released here.
    if (const auto network = std::move(m_settings.network)) network->stop();
    return true;
}

// Data.

bool upload_sink::send_data(const buffer_handle& data, const buffer_handle&, const packet_info& info)
{
    const sink_lock lock(m_mutex);
    // False means that a resend is still waiting or could not be produced. The new packet is then
    // not taken, and the caller has to offer it again.
    if (!m_resends.work(info.timestamp, flow_id())) {
        VEMO_LOG(debug, general) << "upload_sink::send_data - postponed by logic. id: " << get_id();
        return false;
    }
    // An empty handle only gives the resends their turn, which is done by now.
    if (!data) return true;

    if (!m_window.admits(info.sequence)) {
        VEMO_LOG(debug, general) << "upload_sink::send_data - denied; last_good=" << m_window.last_good()
                                 << " seq=" << info.sequence << " limit=" << m_window.size()
                                 << " id=" << get_id();
        return false;
    }
    if (m_stopped || !m_send_filter) {
        VEMO_LOG(debug, general) << "upload_sink::send_data - skipped. stopped=" << m_stopped
                                 << " qos=" << (m_send_filter != nullptr);
        return false;
    }
    // Written into the caller's buffer just before the filter gets it. Resends get theirs in the
    // resend queue's `write_header`.
    file_packet::set_flow(payload_after_header({}, data), flow_id());
    return m_send_filter->put({}, data, info.sequence, info.timestamp);
}

send_result upload_sink::send_qos_packet(const buffer_handle& header, const buffer_handle& payload,
                                         bool resend, const send_options& sending)
{
    if (!resend) return network_sink::send_qos_packet(header, payload, false, sending);
    // The filter's resends are queued instead of sent, so they keep their order with the requested
    // ones. The answer is `refused` because nothing has left yet, and only a newly queued number
    // is counted.
    if (m_resends.add(header, payload)) ++m_arq_packets;
    return send_result::refused;
}

late_data upload_sink::give_late_data(std::uint32_t sequence)
{
    // The packet is only queued here and read when its turn comes, so the filter gets an empty
    // answer.
    handle_retransmission_request(sequence);
    return {};
}

void upload_sink::handle_retransmission_request(std::uint32_t sequence)
{
    if (m_resends.request(sequence)) ++m_arq_packets;
}

bool upload_sink::send_resend(const buffer_handle& header, const buffer_handle& packet)
{
    // Names the base class on purpose: the override above would put the packet back into the
    // queue, and no resend would ever leave.
    return network_sink::send_qos_packet(header, packet, true, {}) == send_result::sent;
}

void upload_sink::update_last_good(std::uint32_t sequence)
{
    if (!m_window.confirm(sequence)) return;
    VEMO_LOG(debug, general) << "upload_sink::update_last_good - last_good=" << sequence
                             << " id=" << get_id();
}

// The server's messages.

buffer_handle upload_sink::on_nelt_message(const buffer_handle& packet)
{
    const auto header = read_request_header(packet);
    // The returned handle is the reply to the message; an empty one means that there is none.
    if (!header || m_state == sink_state::idle) return {};

    switch (header->id) {
    case V2_PAUSE: return answer_pause_request();
    case V2_SET_PLAYRATE: handle_play_rate(message_of(packet)); return {};
    // Goes on to the base class after the window has been updated, unlike the two cases above,
    // which end here.
    case V2_KEEP_ALIVE_2: take_confirmation(message_of(packet)); break;
    default: break;
    }
    return network_sink::on_nelt_message(packet);
}

void upload_sink::handle_play_rate(byte_view message)
{
    const std::optional<float> rate = set_play_rate_msg::decode(message).rate;
    if (!rate) return;
    VEMO_LOG(debug, general) << "upload_sink::on_nelt_message got V2_SET_PLAYRATE rate=" << *rate
                             << " id=" << get_id();
    sink_lock lock(m_mutex);
    // There is no limiter until the session is accepted, and a rate that arrives earlier reaches
    // the listener only.
    if (m_limiter) m_limiter->set_rate_fraction(*rate);
    lock.unlock();
    if (const auto owner = listener()) owner->on_play_rate(shared_from_this(), *rate);
}

void upload_sink::take_confirmation(byte_view keepalive)
{
    const std::uint32_t last_good = keep_alive_2_msg::decode(keepalive).last_good;
    const sink_lock lock(m_mutex);
    // The probe below does not depend on whether this confirmation brought news. It joins the
    // resend queue and leaves with a later `send_data`.
    if (m_window.confirm(last_good))
        VEMO_LOG(info, general) << "upload_sink::on_nelt_message - V2_KEEP_ALIVE_2 - last_good=" << last_good;
    // Without this, an outage that swallows a whole window stalls the upload for good.
    if (const auto probe = m_window.packet_to_probe_with()) handle_retransmission_request(*probe);
}

buffer_handle upload_sink::answer_pause_request()
{
    VEMO_LOG(info, general) << "upload_sink::on_nelt_message V2_PAUSE id = " << get_id();
    // Taken before the listener is asked, so that it does not agree to a pause that could not be
    // answered.
    buffer_handle reply = get_buffer();
    if (!reply) {
        VEMO_LOG(error, general) << "upload_sink::on_nelt_message - V2_PAUSE - NO BUFFERS!! id=" << get_id();
        return {};
    }
    const auto owner = listener();
    // Without a listener the pause is declined, just as when the listener says no.
    const bool granted = owner && owner->on_pause_request(shared_from_this());
    const status_reply answer{V2_PAUSE, granted ? PROTOCOL_OK : PROTOCOL_NOT_SUPPORTED_ERROR};
    return write_message(reply, answer) ? reply : buffer_handle{};
}

}  // namespace vemo
