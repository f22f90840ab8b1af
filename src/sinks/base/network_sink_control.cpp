// The control messages of a running session, apart from the reports: those of the server, and the requests
// that a sink makes for its owner.

#include "sinks/base/network_sink.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/protocol/session_messages.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_report_code.h"
#include "reliability/arq/qos_send_filter.h"

#include <algorithm>

namespace vemo {

namespace {

// Ids from this value on must bring the longer header of 14 bytes, and lower ids pass with
// min_message_size. Only read_request_header makes this distinction; a reply needs its 16 bytes
// whatever its id.
constexpr std::uint32_t first_id_with_build = 200;
constexpr std::size_t request_header_size_with_build = 14;
constexpr std::size_t reply_header_size = 16;

// The comparison in send_multicast_target is strict, so a server of exactly this version still
// gets the older message.
constexpr version_info last_version_without_multicast_target{1, 9, 0, 19095};

protocol_result granted_if(bool granted)
{
    return granted ? PROTOCOL_OK : PROTOCOL_NOT_SUPPORTED_ERROR;
}

}  // namespace

// The id decides how long the header must be, so the header is decoded first and judged
// afterwards. Both the bytes received and the size that the message declares must reach that
// length, hence the minimum of the two. With id 205, a 20-byte message that declares 12 gives
// min(20, 12) = 12, which is below 14, and is refused.
std::optional<nelt_msg_header> network_sink::read_request_header(const buffer_handle& packet)
{
    const byte_view message = message_of(packet);
    const auto header = nelt_msg_header::decode(message);
    const std::size_t needed =
        header.id < first_id_with_build ? min_message_size : request_header_size_with_build;
    if (std::min<std::size_t>(message.size(), header.size) < needed) return std::nullopt;
    return header;
}

// Works like read_request_header but with one fixed length. A reply of 16 bytes that declares 15
// is refused, and so is one that declares 16 but arrives with 15.
std::optional<reply_header> network_sink::read_reply_header(const buffer_handle& packet)
{
    const byte_view message = message_of(packet);
    const auto header = reply_header::decode(message);
    if (std::min<std::size_t>(message.size(), header.size) < reply_header_size) return std::nullopt;
    return header;
}

// Without a channel the packet is simply released when the call returns. A caller that wants to
// keep a request for later must look at m_send_recv first, as send_multicast_target does.
bool network_sink::send_control(buffer_handle packet, control_kind kind)
{
    return m_send_recv && m_send_recv->send_control_message(std::move(packet), kind);
}

// Moves the time of the last sign of life forward whatever the packet holds, and then lets the
// send filter look at it. The filter has no lock of its own, so both steps stay under the mutex.
void network_sink::on_activity(const buffer_handle& packet)
{
    const sink_lock lock(m_mutex);
    m_last_activity = now_ms();
    if (m_send_filter) m_send_filter->handle_message(packet);
}

// The returned buffer is the answer to the server, and an empty handle means that there is none.
// The mutex is not taken here, because each handler takes it for just the part that needs it: some
// call the listener, and handle_disconnect calls fail, which needs the mutex free. An idle sink
// ignores every message.
buffer_handle network_sink::on_nelt_message(const buffer_handle& packet)
{
    const auto header = read_request_header(packet);
    if (!header || m_state == sink_state::idle) return {};
    VEMO_LOG(debug, general) << "network_sink::on_nelt_message msgid=" << header->id << " self=" << get_id()
                             << " stream=" << get_stream();

    const byte_view message = message_of(packet);
    switch (header->id) {
    case V2_KEEP_ALIVE_2: return answer_keepalive(message);
    case V2_PAUSE: return answer_pause();
    case V2_RESUME: return answer_resume();
    case V2_MULTICAST_STOP: return answer_multicast_stop();
    case V2_MIGRATE_REQUEST: return answer_migrate(message);
    case V2_CONFIG_MAX_LIMIT: return answer_max_limit(message);
    case V2_MULTICAST_CONFIG: handle_multicast_status(message); break;
    case V2_DISCONNECT: handle_disconnect(message); break;
    case V2_STOP_ON_DROP: handle_stop_on_drop(message); break;
    case V2_VALUE_LIST: break;
    default:
        VEMO_LOG(warning, general) << "network_sink::on_nelt_message unexpected message!! id=" << get_id()
                                   << " msg=" << header->id;
    }
    return {};
}

// The reply is made before the flag changes, so running out of buffers leaves the sink unpaused
// and the server without an answer. The two sides then still agree that the stream is running.
buffer_handle network_sink::answer_pause()
{
    VEMO_LOG(info, general) << "network_sink::on_nelt_message V2_PAUSE id = " << get_id()
                            << " stream=" << get_stream();
    buffer_handle reply = make_message(status_reply{V2_PAUSE});
    if (!reply) {
        VEMO_LOG(error, general) << "network_sink::on_nelt_message - V2_PAUSE - NO BUFFERS!! id=" << get_id()
                                 << " stream=" << get_stream();
        return {};
    }
    const sink_lock lock(m_mutex);
    m_paused = true;
    return reply;
}

// Unlike a pause, which is always obeyed, a resume is up to the listener. Without a listener it is
// refused, m_paused keeps its value, and the reply carries PROTOCOL_NOT_SUPPORTED_ERROR. The
// buffer is taken first so that the listener is not asked for a decision that could not be
// reported.
buffer_handle network_sink::answer_resume()
{
    VEMO_LOG(info, general) << "network_sink::on_nelt_message V2_RESUME id = " << get_id()
                            << " stream=" << get_stream();
    buffer_handle reply = get_buffer();
    if (!reply) {
        VEMO_LOG(error, general) << "network_sink::on_nelt_message - V2_RESUME - NO BUFFERS!!"
                                 << " stream=" << get_stream();
        return {};
    }
    // The listener is called with the mutex free, and the lock is taken only afterwards to store
    // the result. Holding it across the call would block the send path for as long as the listener
    // takes.
    const auto owner = listener();
    const bool granted = owner && owner->on_resume_request(shared_from_this());
    if (granted) {
        const sink_lock lock(m_mutex);
        m_paused = false;
    }
    return write_message(reply, status_reply{V2_RESUME, granted_if(granted)}) ? reply : buffer_handle{};
}

// The listener is asked only when the request has a name; without one the status is
// PROTOCOL_ERROR. The new stream id is taken over separately, so a refused request can still
// change m_ssrc. As in answer_resume, the buffer comes first: without it neither the listener nor
// the ids are touched.
buffer_handle network_sink::answer_migrate(byte_view message)
{
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(error, general) << "network_sink::on_nelt_message - V2_MIGRATE_REQUEST - NO BUFFERS!!";
        return {};
    }

    const auto request = migrate_request_msg::decode(message);
    migrate_decision decision;
    if (const auto owner = listener(); owner && request.name)
        decision = owner->on_migrate_request(shared_from_this(), request);

    // The server has moved on to the new stream id, whatever the answer.
    if (request.ssrc) {
        // The sink, the send filter and the channel must change to the new id together, so all
        // three are updated under one lock. If the listener was not asked, m_source_ssrc gets the
        // value of a default migrate_decision.
        const sink_lock lock(m_mutex);
        m_source_ssrc = static_cast<std::uint32_t>(decision.source_ssrc);
        m_ssrc = *request.ssrc;
        VEMO_LOG(info, general) << "network_sink::on_nelt_message V2_MIGRATE_REQUEST id = " << get_id()
                                << " ssrc=" << m_ssrc << " source_ssrc=" << m_source_ssrc;
        if (m_send_filter) m_send_filter->set_stream_id(m_ssrc);
        if (m_send_recv) m_send_recv->set_ssrc(m_ssrc);
    }

    const migrate_reply reply{.status = request.name ? granted_if(decision.accepted) : PROTOCOL_ERROR,
                              .listener_value = decision.reply_value,
                              .value_b = request.value_b,
                              .byte_b = request.byte_b};
    return write_message(packet, reply) ? packet : buffer_handle{};
}

// The limit is applied before the reply is made, so it holds even when no buffer is left to
// confirm it.
buffer_handle network_sink::answer_max_limit(byte_view message)
{
    const sink_lock lock(m_mutex);
    apply_max_limit(config_max_limit_msg::decode(message).limit, false);
    return make_message(status_reply{V2_CONFIG_MAX_LIMIT});
}

// The reason is taken over from the message as the status of this session. No lock is held here,
// since this form of fail needs the mutex free.
void network_sink::handle_disconnect(byte_view message)
{
    const auto reason = static_cast<status_code>(disconnect_msg::decode(message).reason);
    VEMO_LOG(info, general) << "network_sink::on_nelt_message V2_DISCONNECT id=" << get_id()
                            << " reason=" << error_description(reason) << " stream=" << get_stream();
    fail(reason);
}

void network_sink::handle_stop_on_drop(byte_view message)
{
    // Sequence numbers are compared by the sign of their 16-bit difference, so that a wrap does
    // not matter. With the last sync at 65530, a stop at 5 gives 11 and starts the dropping; with
    // the last sync at 5, a stop at 65530 gives -11 and changes nothing. An equal number gives 0
    // and also changes nothing. This handler only ever sets the flag and does not clear it.
    const std::uint32_t sequence = stop_on_drop_msg::decode(message).sequence;
    const sink_lock lock(m_mutex);
    // A loss before the last sync point is already behind the decoder.
    if (static_cast<std::int16_t>(sequence - m_last_sync_seq) > 0) m_drop_till_sync = true;
    VEMO_LOG(info, general) << "network_sink::on_nelt_message V2_STOP_ON_DROP id = " << get_id()
                            << " stop_seq=" << sequence << " last_sync=" << m_last_sync_seq
                            << " drop=" << m_drop_till_sync << " stream=" << get_stream();
}

// A known reply counts as activity, even one that reports a failure. The mutex is taken after the
// switch because handle_multicast_status takes it for itself.
void network_sink::on_nelt_reply(const buffer_handle& packet)
{
    const auto header = read_reply_header(packet);
    if (!header || m_state == sink_state::idle) return;

    switch (header->id) {
    case V2_MULTICAST_CONFIG: handle_multicast_status(message_of(packet)); break;
    case V2_SOURCE_UPDATE:
        VEMO_LOG(info, general) << "network_sink::on_nelt_reply V2_SOURCE_UPDATE id = " << get_id()
                                << " stream=" << get_stream();
        break;
    case V2_MULTICAST_STOP:
    case V2_RESERVED_209:
    case V2_FILTER_BY_PTS:
    case V2_MULTICAST_TARGET:
    case V2_CUSTOM_MESSAGE: break;
    default:
        VEMO_LOG(warning, general) << "network_sink::on_nelt_reply unexpected message!! id=" << get_id()
                                   << " msg=" << header->id;
        // Leaving here keeps an unknown reply from moving m_last_activity forward.
        return;
    }
    const sink_lock lock(m_mutex);
    m_last_activity = now_ms();
}

// A request that was never answered means that the peer is gone, so the session ends with a
// timeout. Any other failure is only counted, and only while there is a send filter. The lock is
// handed to fail, which releases it, so nothing that needs the mutex may follow that call.
void network_sink::on_send_failed(const buffer_handle& request, send_failure reason)
{
    VEMO_LOG(info, general) << "network_sink::on_send_failed id = " << get_id() << " stream=" << get_stream();
    sink_lock lock(m_mutex);
    if (reason == send_failure::timed_out) {
        // The application's messages are optional, and an older server never answers them.
        if (nelt_msg_header::decode(message_of(request)).id != V2_CUSTOM_MESSAGE)
            fail(lock, status_code::timeout);
    } else if (m_send_filter) {
        m_send_filter->count_send_failure();
    }
}

// Losing DTLS in a running session is fatal whatever the status says, so that case is handled
// before the switch. Of the statuses, only not_verified can be waived, by m_ignore_cert. The flag
// is atomic and can be read here without the mutex, which fail needs free.
void network_sink::on_dtls_report_status(dtls_report_code status, bool turned_off)
{
    const auto log_tail = [&] {
        return get_id() + " stream=" + get_stream() +
               " dtls_negotiation=" + std::to_string(static_cast<int>(status)) +
               " ignore_cert=" + (m_ignore_cert ? "1" : "0");
    };
    VEMO_LOG(info, general) << "network_sink::on_dtls_report_status id=" << log_tail();

    if (turned_off) {
        VEMO_LOG(error, general)
            << "network_sink::on_dtls_report_status DTLS turned off during a session. id=" << log_tail();
        return fail(status_code::dtls_handshake_error);
    }
    switch (status) {
    case dtls_report_code::not_verified:
        if (!m_ignore_cert) fail(status_code::certificate_error);
        break;
    case dtls_report_code::srp_failed: fail(status_code::srp_authentication); break;
    case dtls_report_code::plain_after_dtls: fail(status_code::dtls_handshake_error); break;
    case dtls_report_code::verified:
    case dtls_report_code::plain_before_dtls: break;
    }
}

// Exactly 1400 bytes are accepted and 1401 are refused. The message goes out as a request and is
// therefore repeated, but on_send_failed lets it time out without ending the session. The result
// says that the channel took it, not that the server has answered.
bool network_sink::send_custom_message(std::uint32_t value, byte_view data, std::uint32_t tag)
{
    if (data.size() > max_custom_message_size) {
        VEMO_LOG(error, general) << "network_sink::send_custom_message - data too big";
        return false;
    }
    // An empty packet can also mean that the message did not fit into the buffer.
    buffer_handle packet = make_message(custom_msg{value, data, tag});
    if (!packet) {
        VEMO_LOG(error, general) << "network_sink::send_custom_message - NO BUFFERS!!";
        return false;
    }
    const sink_lock lock(m_mutex);
    return send_control(std::move(packet), control_kind::request);
}

// With already_configured the server is not told anything and only the sink's own state changes.
// Otherwise the state changes only after the request was sent or put aside, so a failure leaves
// the earlier settings in place. m_multicast is set before the server has agreed;
// handle_multicast_status takes it back if the answer is not PROTOCOL_OK. The counter is kept as a
// plain pointer and must stay valid while it is in use.
bool network_sink::configure_multicast(const multicast_target& target)
{
    VEMO_LOG(info, general) << "network_sink::configure_multicast addr=" << target.address
                            << " port=" << target.port << " id=" << get_id() << " stream=" << get_stream();
    const sink_lock lock(m_mutex);
    if (!target.already_configured && !send_multicast_target(target)) return false;
    m_byte_counter = target.counter;
    m_multicast_pinned = target.pinned;
    m_multicast = true;
    return true;
}

bool network_sink::send_multicast_target(const multicast_target& target)
{
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(error, general) << "network_sink::configure_multicast - no buffers"
                                 << " stream=" << get_stream();
        return false;
    }
    // The second text travels only in the newer message, so for an older server it is left out.
    const bool written =
        m_remote_version > last_version_without_multicast_target
            ? write_message(packet, multicast_target_msg{target.address, target.port, target.second_text})
            : write_message(packet, multicast_config_msg{target.address, target.port});
    if (!written) {
        VEMO_LOG(error, general) << "network_sink::configure_multicast - texts too long stream="
                                 << get_stream();
        return false;
    }

    // There is room for one waiting request, so a second target set before the channel exists
    // replaces the first.
    if (m_send_recv)
        send_control(std::move(packet), control_kind::request);
    else
        m_pending_control = std::move(packet);
    return true;
}

// Works before there is a channel too: send_control then does nothing, and clearing
// m_pending_control is what withdraws the waiting target. The result is therefore false only when
// no buffer was available, and then nothing has changed.
bool network_sink::stop_multicast()
{
    VEMO_LOG(info, general) << "network_sink::stop_multicast - id=" << get_id() << " stream=" << get_stream();
    buffer_handle packet = make_message(header_only_msg{V2_MULTICAST_STOP});
    if (!packet) {
        VEMO_LOG(error, general) << "network_sink::stop_multicast - no buffers"
                                 << " stream=" << get_stream();
        return false;
    }
    const sink_lock lock(m_mutex);
    send_control(std::move(packet), control_kind::request);
    m_pending_control.reset();
    m_multicast = false;
    // configure_multicast had put the target's counter in place, so the choice is made anew.
    choose_byte_counter();
    return true;
}

// A pinned target stays on and the server gets PROTOCOL_NOT_SUPPORTED_ERROR. The owner can still
// end it, since stop_multicast does not look at the pin.
buffer_handle network_sink::answer_multicast_stop()
{
    const sink_lock lock(m_mutex);
    if (!m_multicast_pinned) m_multicast = false;
    return make_message(status_reply{V2_MULTICAST_STOP, granted_if(!m_multicast_pinned)});
}

// As a message and as a reply, V2_MULTICAST_CONFIG has a status right behind its id.
void network_sink::handle_multicast_status(byte_view message)
{
    // A good status changes nothing, so a late confirmation cannot turn multicast on again after
    // stop_multicast.
    const sink_lock lock(m_mutex);
    if (reply_header::decode(message).status != PROTOCOL_OK) m_multicast = false;
}

multicast_mode network_sink::get_multicast_mode() const
{
    const sink_lock lock(m_mutex);
    return m_multicast ? multicast_mode::configured : multicast_mode::off;
}

// The flag is tested first, because packets that were reported earlier would otherwise still look
// like multicast reception after it was turned off.
multicast_mode network_sink::multicast_state() const
{
    const sink_lock lock(m_mutex);
    if (!m_multicast) return multicast_mode::off;
    return m_reports.statistics().network.recv == 0 ? multicast_mode::configured : multicast_mode::receiving;
}

}  // namespace vemo
