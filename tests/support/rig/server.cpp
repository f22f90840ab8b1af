/*
 * Takes in what senders transmit, answers their requests and passes the rest to the session that
 * the peer has joined. A datagram goes from on_datagram, which finds its peer and strips DTLS, to
 * on_plain_datagram, which parts control packets from the rest; a connect or a key exchange goes
 * on through answer. Sessions live in m_sessions and their records in m_recording, and peers point
 * to both without owning them. Ending a session only marks its record; remove_ended_sessions later
 * clears the peers' pointers to it and then destroys it.
 */
#include "support/rig/server.h"

#include "support/rig/bonded_session.h"
#include "support/rig/upload_session.h"

#include <algorithm>
#include <ranges>

namespace vemo::rig {

namespace {

constexpr std::size_t session_key_size = 32;
// A sender derives further ids from the two low bits of its ssrc.
constexpr std::uint32_t ssrc_step = 4;
// A sender told that its session has ended stops at once; until then it is told again at most this often.
constexpr auto tell_of_end_interval = 200ms;

}  // namespace

server::server(const receiver_options& options, udp_socket::handler transmit)
    : m_options(options), m_transmit(std::move(transmit))
{
    // Whether DTLS is in use is settled here once: later checks look at m_dtls, not at the
    // options, so either every peer has a DTLS session or none has.
    if (options.dtls) m_dtls.emplace(*options.dtls);
}

void server::on_datagram(const endpoint& from, byte_view datagram, time_point now)
{
    // Kept before any filtering, so the recording also holds runts, datagrams of the wrong kind
    // and, with DTLS, the encrypted form.
    if (m_options.keeps == keep::everything)
        m_recording.datagrams.push_back(
            {.from = from, .time = now, .data = {datagram.begin(), datagram.end()}});
    const int type = type_of(datagram);
    // With DTLS only DTLS datagrams pass, without it only the others. The check comes before
    // peer_at, so a dropped datagram creates no peer.
    if (type == packet_type::runt || (type == packet_type::dtls) != m_dtls.has_value()) return;

    peer& sender = peer_at(from);
    sender.last_heard = now;
    if (sender.dtls)
        sender.dtls->receive(datagram, [&](byte_view plain) { on_plain_datagram(sender, plain, now); });
    else
        on_plain_datagram(sender, datagram, now);
}

void server::tick(time_point now, bool probe_tail)
{
    // A session that ends in its tick is only marked, so the vector does not change under this
    // loop; the removal has to wait until after it.
    for (const auto& each : m_sessions) each->tick(now, probe_tail);
    remove_ended_sessions();
    if (!m_dtls) return;
    for (auto& [address, each] : m_peers) each.dtls->tick();
}

void server::restart()
{
    // Ending comes first so that the records, which outlive the sessions, are closed. The sessions
    // go before the peers because they hold references to them.
    for (const auto& each : m_sessions) each->end();
    m_sessions.clear();
    m_peers.clear();
}

peer* server::find_peer(const endpoint& address)
{
    const auto found = m_peers.find(address);
    return found == m_peers.end() ? nullptr : &found->second;
}

peer& server::peer_at(const endpoint& address)
{
    if (peer* known = find_peer(address)) return *known;
    // A map leaves its elements in place as it grows, which the references that sessions keep to
    // their peers depend on.
    peer& added = m_peers[address];
    added.address = address;
    // The address is captured by value, as the function outlives this call. The silent option is
    // looked up at each send, so a change takes effect at once.
    added.transmit = [this, address](byte_view datagram) {
        if (!m_options.silent) m_transmit(address, datagram);
    };
    if (m_dtls) added.dtls = std::make_unique<dtls_session>(*m_dtls, added.transmit);
    return added;
}

void server::on_plain_datagram(peer& from, byte_view datagram, time_point now)
{
    const int type = type_of(datagram);
    if (is_control(type)) return on_control(from, from.control, datagram, now);

    // A peer-to-peer sender makes no connect request: its first media packet opens the session,
    // and since that sets joined, the same packet then goes on to the new session.
    if (!from.joined && m_options.p2p_ssrc && is_media(type)) open_p2p_session(from, now);
    if (!from.joined) return note_after_end(from, datagram.size(), now);
    // A wrapped control packet belongs to the channel of the bond, which its links share, and not
    // to the peer's own.
    if (type == packet_type::bonded_control && from.joined->wrapped_channel())
        on_control(from, *from.joined->wrapped_channel(), datagram, now);
    else
        from.joined->on_datagram(from, datagram, now);
}

void server::on_control(peer& from, control_channel& channel, byte_view datagram, time_point now)
{
    std::optional<control_message> message = channel.open(unwrapped(datagram));
    if (!message) return;
    message->from = from.address;
    message->time = now;
    message->secure = from.dtls != nullptr;
    message->wrapped = type_of(datagram) == packet_type::bonded_control;
    if (m_options.keeps == keep::everything) m_recording.messages.push_back(*message);
    // A connect request or a key exchange starts anew, and a sender repeats its goodbye; anything else comes
    // too late.
    if (!from.joined && !is_connect(message->id) && message->id != message_id::key_exchange &&
        message->id != message_id::disconnect)
        note_after_end(from, datagram.size(), now);
    if (!message->is_reply() && m_options.ignored_requests.contains(message->id)) return;

    if (!message->is_reply() && message->kind != message_kind::notice) {
        // A repeated request gets the saved reply and answer is not run again, so a connect that
        // is sent twice does not open a second session.
        const bytes reply = message->repeat ? channel.saved_reply(*message)
                                            : channel.seal_reply(*message, answer(from, *message, now));
        from.send(message->wrapped ? wrap_control(from, reply) : reply);
    }
    // After a connect, joined is already the session that answer has just opened. Repeats are held
    // back so that a message is not noted twice.
    if (from.joined && !message->repeat) from.joined->on_message(from, *message);
    if (message->id == message_id::disconnect) from.control.forget_replies();
    // This must stay last: the channel may belong to a bonded session, and joined is still used
    // above, so no session may be destroyed earlier.
    remove_ended_sessions();
}

// The datagrams that reach a session that has ended are counted on its record. A sender whose session ended
// for its silence may still be alive, with a longer time-out than the receiver's: it is told, with the reason
// that makes it fail at once, so that it opens a new session or gives up, instead of sending into nothing.
void server::note_after_end(peer& from, std::size_t size, time_point now)
{
    if (!from.ended_session) return;
    session_record& ended = *from.ended_session;
    ++ended.datagrams_after_end;
    ended.bytes_after_end += size;
    // Only a session that ended for silence has sender_gone set. If the sender was told at 0 ms,
    // its datagrams at 50 and 150 ms are just counted, and one at 200 ms has it told again.
    if (!ended.sender_gone || now - from.told_of_end < tell_of_end_interval) return;
    from.told_of_end = now;
    from.send_message(make_disconnect(disconnect_reason::timed_out), message_kind::notice);
}

bytes server::answer(peer& from, const control_message& request, time_point now)
{
    if (request.id == message_id::key_exchange) return exchange_key(from, request);
    if (is_connect(request.id)) return connect(from, request, now);
    return make_reply(request.id);
}

bytes server::exchange_key(peer& from, const control_message& request)
{
    // A key exchange starts the peer afresh: its session ends, and with ended_session cleared,
    // later datagrams are no longer counted on the old record.
    detach(from);
    from.ended_session = nullptr;
    from.control.forget_replies();
    if (m_options.key_exchange_status != reply_status::ok)
        return make_reply(request.id, m_options.key_exchange_status);
    const auto agreed = agree_key(dh_group::key_exchange, reader(request.data, 14).list());
    if (!agreed) return make_reply(request.id, reply_status::error);

    bytes key = seeded_bytes(session_key_size, reader(agreed->secret).u32());
    from.control.set_key(key);
    // Encrypts the key in place for the reply, so the channel has to be given the plain key before
    // this.
    packet_cipher(sha256(agreed->secret).value()).apply(0, key);
    return make_key_exchange_reply(agreed->public_key, key);
}

bytes server::connect(peer& from, const control_message& message, time_point now)
{
    const std::optional<connect_request> request = connect_request::decode(message.data);
    if (!request) return make_reply(message.id, reply_status::error);
    // Kept before the request is judged, so refused connects are recorded too; those that cannot
    // be decoded are not.
    m_recording.connects.push_back(*request);
    detach(from);

    // The step is added before use: from 0x00a51230 the first sender gets 0x00a51234, the next
    // 0x00a51238, which leaves the two low bits zero.
    connect_reply reply = connect_reply::accepting(*request, m_next_ssrc += ssrc_step);
    if (m_options.resume_uploads && reply.upload) offer_what_is_kept(*request, *reply.upload);
    key_agreement agreed;
    if (!request->public_key.empty()) {
        // A failed agreement leaves the secret empty, which the check below turns into an error
        // status.
        agreed = agree_key(dh_group::connect, request->public_key).value_or(agreed);
        reply.public_key = agreed.public_key;
        if (agreed.secret.empty()) reply.status = reply_status::error;
    }
    // The hook runs before the reply is examined and encoded, and for refused requests as well.
    if (m_options.on_connect) m_options.on_connect(*request, reply);
    // An upload also needs a result of 0. A request that fails here is still answered, but the
    // peer stays without a session.
    if (reply.status == reply_status::ok && (!request->upload || (reply.upload && reply.upload->result == 0)))
        open_session(from, *request, reply, std::move(agreed.secret), now);
    return reply.encode(request->id);
}

void server::offer_what_is_kept(const connect_request& request, upload_reply& reply)
{
    // A file has one writer: a new upload of it ends the one before, whose sender may have gone without a
    // word.
    for (const auto& each : m_sessions)
        if (each->record().request.upload && each->record().request.stream == request.stream) each->end();

    // A growing file has no size by which to know it again.
    const std::int64_t size = request.upload->size;
    const auto same_file = [&](const session_record& each) {
        return each.request.upload && each.request.stream == request.stream &&
               each.request.upload->size == size;
    };
    // The search runs backwards, so the newest record of the file is the one resumed.
    const auto kept = std::ranges::find_if(m_recording.sessions | std::views::reverse, same_file);
    if (size < 0 || kept == m_recording.sessions.rend()) return;
    // An upload keeps nothing beyond its first gap, so what it has is all in one piece from its start.
    reply.start_offset = kept->upload_offset + kept->payload_bytes;
    // The old offset counts because that upload may itself have been resumed: one that started at
    // 1000 and kept 500 bytes gives 1500, and if the size is 1500 the file is complete.
    if (reply.start_offset == static_cast<std::uint64_t>(size)) reply.result = upload_reply::file_exists;
}

void server::open_session(peer& from, const connect_request& request, const connect_reply& reply,
                          bytes agreed_key, time_point now)
{
    from.ssrc = reply.ssrc;
    from.ended_session = nullptr;
    // The earlier sessions are gathered before new_context adds the new record, which would
    // otherwise match its own stream and host.
    const stream_session::terms terms{.latency = std::chrono::milliseconds(reply.latency_ms),
                                      .agreed_key = std::move(agreed_key),
                                      .expects_fec = reply.fec.overhead_percent > 0,
                                      .probably_starts_at_zero = true,
                                      .earlier = earlier_sessions(from, request)};
    if (request.upload) {
        m_sessions.push_back(
            std::make_unique<upload_session>(new_context(from, request, now), *reply.upload));
    } else if (!request.bonded()) {
        m_sessions.push_back(std::make_unique<stream_session>(new_context(from, request, now), terms));
    } else {
        bonded_session* bond = nullptr;
        for (const auto& each : m_sessions)
            if (auto* other = dynamic_cast<bonded_session*>(each.get()); other && other->takes(request))
                bond = other;
        if (!bond) {
            auto added = std::make_unique<bonded_session>(new_context(from, request, now), terms);
            bond = added.get();
            m_sessions.push_back(std::move(added));
        }
        bond->join(from, request, now);
        // The bond may be older than other sessions, so newest_session would be the wrong one
        // here.
        from.joined = bond;
        return;
    }
    from.joined = newest_session();
}

void server::open_p2p_session(peer& from, time_point now)
{
    from.ssrc = *m_options.p2p_ssrc;
    const stream_session::terms terms{.latency = 1s, .report_id = message_id::p2p_report};
    m_sessions.push_back(std::make_unique<stream_session>(new_context(from, {}, now), terms));
    from.joined = newest_session();
}

std::vector<const session_record*> server::earlier_sessions(const peer& from,
                                                            const connect_request& request) const
{
    std::vector<const session_record*> earlier;
    // Only the host is compared, not the port, so a sender that comes back from another port still
    // finds its earlier sessions.
    for (const session_record& each : m_recording.sessions)
        if (!each.request.upload && each.request.stream == request.stream &&
            each.from.address == from.address.address)
            earlier.push_back(&each);
    return earlier;
}

session::context server::new_context(peer& from, const connect_request& request, time_point now)
{
    // Sessions and peers keep pointers to these records, so the container must leave its elements
    // in place when it grows.
    session_record& record = m_recording.sessions.emplace_back();
    record.request = request;
    record.from = from.address;
    record.ssrc = from.ssrc;
    record.secure = from.dtls != nullptr;
    return {.options = m_options, .record = record, .sender = from, .now = now};
}

void server::detach(peer& from)
{
    // Leaving may end the session. As joined is cleared at once, that session does not become this
    // peer's ended_session.
    if (from.joined) from.joined->leave(from);
    from.joined = nullptr;
}

void server::remove_ended_sessions()
{
    const auto ended = [](const auto& each) { return each && each->record().ended; };
    if (std::ranges::none_of(m_sessions, ended)) return;
    // Several peers may share a bond, so all are looked through. The record stays valid after the
    // session is destroyed, because the recording owns it.
    for (auto& [address, each] : m_peers) {
        if (!ended(each.joined)) continue;
        each.ended_session = &each.joined->record();
        each.joined = nullptr;
    }
    std::erase_if(m_sessions, ended);
}

}  // namespace vemo::rig
