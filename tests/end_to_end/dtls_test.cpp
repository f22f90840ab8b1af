// Streams inside DTLS. A failed handshake can fall back to plain UDP and still deliver everything, so each
// test looks at the wire to see which of the two ran.

#include "end_to_end/host.h"
#include "support/certificates.h"
#include "support/openssl_server.h"
#include "support/wait.h"

#include <algorithm>

namespace vemo::test {
namespace {

namespace message_id = rig::message_id;
namespace packet_type = rig::packet_type;

// marked_stream plants this in the media and wire_contains looks for it, so finding it in a
// recorded datagram means that the stream crossed the wire readable.
constexpr std::string_view marker = "this text is only for the receiver";

rig::receiver_options with_dtls(const identity& who = trusted_identity())
{
    return {.dtls = rig::dtls_identity{who.certificate, who.key}};
}

/// Every transport packet ends in the marker.
rig::bytes marked_stream(int units)
{
    rig::bytes stream = rig::synthetic_stream(units);
    // Here end is one past a packet's last byte, so the 34 characters of the marker overwrite the
    // packet's last 34 bytes and the length stays as it was. A packet must be at least that long,
    // and a partial packet at the tail would stay unmarked.
    for (std::size_t end = rig::ts_packet_size; end <= stream.size(); end += rig::ts_packet_size)
        std::ranges::copy(marker, stream.data() + end - marker.size());
    return stream;
}

/// Until the handshake is over the sender also offers its key exchange in the clear, which holds no secret.
bool is_key_exchange(const rig::datagram_record& datagram)
{
    const auto message = rig::control_channel().open(datagram.data);
    // A control datagram that cannot be opened yields no message and counts as not being a key
    // exchange, so expect_protected fails on it.
    return datagram.type() == packet_type::control && message && message->id == message_id::key_exchange;
}

void expect_protected(const rig::recording& seen)
{
    // all_of is true for an empty list, so without this count a recording that caught nothing
    // would pass.
    EXPECT_GT(seen.count(packet_type::dtls), 0u);
    EXPECT_TRUE(std::ranges::all_of(seen.datagrams, [](const rig::datagram_record& datagram) {
        return datagram.type() == packet_type::dtls || is_key_exchange(datagram);
    }));
    EXPECT_FALSE(seen.wire_contains(host::password));
    EXPECT_FALSE(seen.wire_contains(marker));
}

// Stricter than expect_protected: the counts match only if not even a key exchange went out in the
// clear. The dtls_only tests use it.
void expect_only_dtls(const rig::recording& seen)
{
    expect_protected(seen);
    EXPECT_EQ(seen.count(packet_type::dtls), seen.datagrams.size());
}

void begin_open(host& sender)
{
    // The open cannot complete against s_server, so it runs asynchronously with its result
    // ignored, and the caller watches the server's output instead. The assertion leaves only this
    // function, which is why the caller wraps the call in ASSERT_NO_FATAL_FAILURE.
    sender.config.auto_reconnect = 0;
    const auto ignore = [](std::int32_t, vemo_result, void*, void*) {};
    ASSERT_EQ(vemo_open_stream_async(ignore, nullptr, nullptr, &sender.handle, sender.config), VEMO_OK);
}

struct bad_certificate {
    identity who;
    std::int32_t status;
};

// Each identity is wrong in one way only, so the expected status is unambiguous. The second, for
// instance, was valid from nine days ago until two days ago.
std::vector<bad_certificate> bad_certificates()
{
    return {{self_signed_identity(), VEMO_CERTIFICATE_SELF_SIGNED},
            {trusted_identity({.valid_from_days = -9, .valid_to_days = -2}), VEMO_CERTIFICATE_EXPIRED},
            {trusted_identity({.common_name = "other.example"}), VEMO_CERTIFICATE_HOST_MISMATCH}};
}

// s_server never answers the connect request, but it prints what it has decrypted.
TEST(dtls, completes_a_handshake_with_openssl_and_shows_what_became_of_the_certificate)
{
    std::vector cases = bad_certificates();
    cases.push_back({trusted_identity({.rsa = true}), VEMO_CERTIFICATE_VERIFIED});
    for (const auto& [who, expected] : cases) {
        SCOPED_TRACE(expected);
        openssl_server server(who, "-dtls1_2");
        host sender(rig::endpoint{.port = server.port()});
        // Checking is off for the three bad certificates, so that the handshake completes and
        // their status can be read. It stays on for the RSA one, which must pass on its own
        // merits.
        sender.config.disable_cert_verification = expected != VEMO_CERTIFICATE_VERIFIED;
        sender.config.dtls_text = "CHACHA20";
        ASSERT_NO_FATAL_FAILURE(begin_open(sender));

        // The server can print the password only after decrypting the connect request, so by then
        // the handshake is over and the status can be read.
        ASSERT_TRUE(wait_until([&] { return server.has_printed(host::password); })) << server.output();
        const vemo_connection_status status = sender.stats().status;
        ASSERT_TRUE(status.secure);
        EXPECT_EQ(status.certificate_status, expected);
        EXPECT_NE(std::string_view(status.certificate_text1).find("CHACHA20"), std::string_view::npos);
    }
}

TEST(dtls, sends_nothing_but_the_handshake_to_a_server_whose_certificate_is_bad)
{
    constexpr std::uint8_t application_data = 23;
    for (const auto& [who, status] : bad_certificates()) {
        SCOPED_TRACE(status);
        openssl_server server(who, "-dtls1_2");
        rig::recording wire;
        {
            rig::lossy_link tap({.port = server.port()});
            std::atomic<bool> flushed = false;
            // The predicate serves as a wiretap: it copies what goes to the server and lets it
            // pass. Only an empty datagram is dropped, after it has set the flag.
            tap.drop_if([&](const rig::link_datagram& each) {
                if (each.data.empty())
                    flushed = true;
                else if (each.way == rig::direction::to_server)
                    wire.datagrams.push_back({each.sender, {}, {each.data.begin(), each.data.end()}});
                return each.data.empty();
            });
            // The temporary host is destroyed at the end of this statement, so anything it sends
            // while closing comes before the empty datagram below.
            EXPECT_EQ(host(tap.local()).open(), VEMO_ERROR_CERTIFICATE);

            // This queues behind all that the stream has sent.
            rig::udp_socket().send(tap.local(), {});
            EXPECT_TRUE(wait_until([&] { return flushed.load(); }));
            // flushed is declared after tap and so is destroyed first. The predicate refers to it
            // and must be gone by then.
            tap.drop_if({});
        }
        expect_protected(wire);
        // The first byte of a DTLS record is its content type, and 23 would mean that data
        // followed the handshake. expect_protected has already made sure that there are DTLS
        // datagrams to look at.
        for (const rig::datagram_record& each : wire.datagrams) EXPECT_NE(each.data[0], application_data);
    }
}

TEST(dtls, delivers_a_whole_stream_through_loss_and_closes_inside_the_session)
{
    rig::receiver server(with_dtls());
    rig::lossy_link link(server.local(), rig::link_settings::both_ways({.loss = 0.1, .delay = 10ms}));
    host sender(link.local());
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(clip()), VEMO_OK);

    EXPECT_TRUE(arrives(server, clip()));
    EXPECT_GT(server.session().resend_recovered, 0u);
    const vemo_connection_status status = sender.stats().status;
    EXPECT_TRUE(status.secure);
    EXPECT_EQ(status.certificate_status, VEMO_CERTIFICATE_VERIFIED);

    // The loss set above could swallow the disconnect, so the link goes back to its default
    // settings before the close.
    link.set({});
    sender.close();
    EXPECT_TRUE(server.wait_for_messages(message_id::disconnect, 5));
    expect_protected(server.recorded());
}

TEST(dtls, stays_with_the_handshake_whichever_of_its_datagrams_are_lost)
{
    constexpr int first_lost_up_to = 3;
    rig::receiver server(with_dtls(trusted_identity({.rsa = true})));
    for (const rig::direction way : {rig::direction::to_server, rig::direction::to_sender}) {
        for (int first_lost = 0; first_lost <= first_lost_up_to; ++first_lost) {
            rig::lossy_link link(server.local());
            // The counter lives in the closure, so it starts at zero for each new link. Only DTLS
            // datagrams in the chosen direction advance it.
            link.drop_if([way, first_lost, count = 0](const rig::link_datagram& each) mutable {
                if (each.way != way || rig::type_of(each.data) != packet_type::dtls) return false;
                const int position = count++;
                // Two in a row are lost, and resent datagrams take new positions. With first_lost
                // at 1, datagram 0 passes, 1 and 2 are dropped, and 3 passes.
                return position == first_lost || position == first_lost + 1;
            });
            host sender(link.local());
            ASSERT_EQ(sender.open(), VEMO_OK) << first_lost;
            // A successful open is not enough, since a fallback to plain UDP would also succeed.
            EXPECT_TRUE(sender.stats().status.secure);
        }
    }
    expect_protected(server.recorded());
}

TEST(dtls, gives_way_to_a_plain_server_and_says_so)
{
    rig::receiver server;
    host sender(server.local());
    const rig::bytes stream = marked_stream(10);
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(stream), VEMO_OK);

    EXPECT_TRUE(arrives(server, stream));
    // This also shows that wire_contains does find the marker when it is there, which the negative
    // checks elsewhere depend on.
    EXPECT_TRUE(server.recorded().wire_contains(marker));
    const vemo_connection_status status = sender.stats().status;
    EXPECT_FALSE(status.secure);
    EXPECT_EQ(status.certificate_status, VEMO_CERTIFICATE_NONE);
}

TEST(dtls, ends_the_session_at_a_plain_datagram_and_sends_nothing_in_the_clear_after_it)
{
    rig::receiver server(with_dtls());
    host sender(server.local());
    // With reconnecting on, a new session could let send_unit succeed again, and the loop below
    // ends only when it fails.
    sender.config.auto_reconnect = 0;
    const rig::bytes unit = marked_stream(1);
    ASSERT_EQ(sender.open(), VEMO_OK);

    // The host keeps sending, so that some packets meet the moment at which the session is gone.
    const rig::session_record session = server.session();
    // Sealed with the session's own ssrc, so that what sets it apart is that it travels outside
    // DTLS.
    const rig::bytes forged =
        rig::control_channel().seal(rig::report{}.encode(), rig::message_kind::request_once, session.ssrc);
    for (int sent = 0; sender.send_unit(unit) == VEMO_OK; ++sent) {
        // The forged report goes out after units 10, 110, 210 and so on, so one lost datagram does
        // not decide the test. The limit below turns an endless loop into a failure.
        if (sent % 100 == 10) server.send_raw(session.from, forged);
        ASSERT_LT(sent, 200'000);
    }
    sender.close();
    expect_protected(server.recorded());
}

TEST(dtls, does_not_call_a_stream_secure_while_a_peer_gets_it_in_the_clear)
{
    constexpr std::uint32_t peer_ssrc = 0x4444;
    rig::receiver server(with_dtls());
    // This receiver has no DTLS identity, so what reaches it is in the clear even though the
    // server's own session is encrypted.
    rig::receiver peer({.p2p_ssrc = peer_ssrc});
    host sender(server.local());
    const rig::bytes stream = marked_stream(10);
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_TRUE(server.ask(rig::make_p2p_target({peer.local().address, peer.port(), peer_ssrc})));
    ASSERT_EQ(sender.send(stream), VEMO_OK);

    EXPECT_TRUE(arrives(peer, stream));
    EXPECT_FALSE(sender.stats().status.secure);

    // The peer's report makes the sender repeat its connect request, password and all, to the server.
    ASSERT_TRUE(peer.send_report());
    // The kind tells the repeated connect from the request made at open, which is also in the
    // recording.
    EXPECT_TRUE(server.wait_until([](const rig::recording& seen) {
        return std::ranges::count(seen.messages_with(message_id::connect), rig::message_kind::notice,
                                  &rig::control_message::kind) > 0;
    }));
    expect_protected(server.recorded());
    EXPECT_FALSE(peer.recorded().wire_contains(host::password));
}

TEST(dtls_only, holds_through_a_redirect_forged_datagrams_a_reconnect_and_the_close)
{
    rig::receiver first(with_dtls());
    rig::receiver server(with_dtls());
    first.redirect_to(server.local());
    host sender(first.local());
    sender.config.dtls_only = 1;
    sender.config.protocol = VEMO_PROTOCOL_UDP_DIRECT;  // Its very first packet has the password.
    sender.config.fec_overhead = 20;
    const rig::bytes stream = marked_stream(50);
    const rig::byte_view unit = rig::byte_view(stream).first(rig::unit_size);
    ASSERT_EQ(sender.open(), VEMO_OK);

    const rig::bytes disconnect = rig::make_disconnect(rig::disconnect_reason::stopped);
    const rig::session_record session = server.session();
    // This disconnect is sent raw, outside the session, and must have no effect: the whole stream
    // still has to arrive afterwards.
    server.send_raw(session.from,
                    rig::control_channel().seal(disconnect, rig::message_kind::notice, session.ssrc));
    ASSERT_TRUE(server.send_report());
    ASSERT_EQ(sender.send(stream), VEMO_OK);
    EXPECT_TRUE(arrives(server, stream));

    // The same disconnect now goes through the session and does count. send_unit first fails, then
    // works again once the sender has reconnected, which makes two sessions in all.
    server.send(disconnect);
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) != VEMO_OK; }));
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) == VEMO_OK; }));
    EXPECT_EQ(server.recorded().sessions.size(), 2u);
    EXPECT_TRUE(sender.stats().status.secure);

    sender.close();
    EXPECT_TRUE(server.wait_for_messages(message_id::disconnect, 5));
    expect_only_dtls(first.recorded());
    expect_only_dtls(server.recorded());
}

TEST(dtls_only, tells_a_plain_server_nothing_even_when_redirected_to_it)
{
    rig::receiver first(with_dtls());
    rig::receiver plain;
    first.redirect_to(plain.local());
    host sender(first.local());
    sender.config.dtls_only = 1;
    sender.config.protocol = VEMO_PROTOCOL_UDP_DIRECT;
    sender.config.timeout = 2000;

    EXPECT_EQ(sender.open(), VEMO_ERROR_TIMEOUT);
    // This needs at least one DTLS datagram, so it also proves that the redirect was followed and
    // a handshake was tried.
    expect_only_dtls(plain.recorded());
}

// Anyone can get a trusted certificate for a name of their own, so a redirect must come from the server.
TEST(dtls_only, does_not_follow_a_redirect_that_comes_in_the_clear)
{
    rig::receiver impostor(with_dtls());
    rig::udp_socket forger;
    const rig::connect_reply reply{.status = rig::reply_status::redirect,
                                   .redirect_host = impostor.local().address,
                                   .redirect_port = impostor.port()};
    const rig::bytes forged = rig::control_channel().seal_reply(
        {.kind = rig::message_kind::request, .sequence = 1, .ssrc = 1}, reply.encode(message_id::connect));
    rig::bytes disguised = forged;
    disguised[0] = 23;  // It now passes for a DTLS record too.
    // Declared after the socket and both replies, so it is stopped and joined before they are
    // destroyed. The 5 ms wait lets it notice the stop request soon.
    const std::jthread answering([&](const std::stop_token& stop) {
        for (; !stop.stop_requested(); forger.wait(5ms)) {
            forger.receive([&](const rig::endpoint& from, rig::byte_view) {
                for (const rig::bytes& each : {forged, disguised}) forger.send(from, each);
            });
        }
    });
    host sender(forger.local());
    sender.config.dtls_only = 1;
    sender.config.protocol = VEMO_PROTOCOL_UDP_DIRECT;
    sender.config.timeout = 2000;

    EXPECT_EQ(sender.open(), VEMO_ERROR_TIMEOUT);
    // Not even the start of a handshake may reach the impostor, because its certificate would
    // pass.
    EXPECT_EQ(impostor.recorded().datagrams.size(), 0u);
}

TEST(dtls_only, keeps_the_stream_with_the_server_when_it_names_a_peer)
{
    constexpr std::uint32_t peer_ssrc = 0x4444;
    rig::receiver server(with_dtls());
    rig::receiver peer({.p2p_ssrc = peer_ssrc});
    host sender(server.local());
    sender.config.dtls_only = 1;
    const rig::bytes stream = marked_stream(10);
    ASSERT_EQ(sender.open(), VEMO_OK);
    // Were the peer never named, its empty recording below would prove nothing, so this has to
    // succeed before the stream is sent.
    ASSERT_TRUE(server.ask(rig::make_p2p_target({peer.local().address, peer.port(), peer_ssrc})));
    ASSERT_EQ(sender.send(stream), VEMO_OK);

    EXPECT_TRUE(arrives(server, stream));
    EXPECT_TRUE(sender.stats().status.secure);
    EXPECT_EQ(peer.recorded().datagrams.size(), 0u);
    expect_only_dtls(server.recorded());
}

}  // namespace
}  // namespace vemo::test
