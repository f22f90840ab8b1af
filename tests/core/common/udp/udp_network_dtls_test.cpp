/*
 * Drives DTLS through the networks from both ends, with real datagrams on loopback. In the client
 * tests the network's packets arrive at the peer, serve_until() feeds them to the rig's server
 * session, and its answers go back from the same peer socket. In the server tests two networks
 * talk to each other directly. A handshake ends with a report to the handler, good or bad, so
 * tests wait for the first report and then check which one it was.
 */
#include "core/common/udp/udp_network_simple.h"
#include "core/common/udp/udp_network_single.h"
#include "network_fixture.h"
#include "support/certificates.h"
#include "support/rig/dtls.h"
#include "support/temp_dir.h"

namespace vemo::test {
namespace {

using testing::Each;
using testing::HasSubstr;
using testing::Not;

enum class network_kind { general, single, simple };

/// Each kind of network as a client of the rig's DTLS server, which answers from the peer's socket.
class dtls_client_network : public network_fixture, public testing::WithParamInterface<network_kind> {
protected:
    std::shared_ptr<UDPNetwork> make_client()
    {
        if (GetParam() == network_kind::single) return make<UDPNetworkSingle>(io, make_pool());
        if (GetParam() == network_kind::simple) return make<UDPNetworkSimple>(*worker, make_pool());
        return make<UDPNetwork>(io, UDPNetwork::options{});
    }

    void add_handler()
    {
        // The wish has to be set before the handler is handed over, because the network may ask
        // for it from then on.
        handler->wants_dtls = true;
        network->addHandler(peer.endpoint(), handler);
    }

    template <class Condition>
    [[nodiscard]] bool serve_until(Condition&& condition)
    {
        return run_until([&] {
            // m_served remembers how many packets the server has seen. The peer keeps its whole
            // history, so without this index old packets would be fed in again.
            while (m_served < peer.received().size())
                server.receive(view_of(peer.received()[m_served++]),
                               [&](byte_view data) { decrypted.push_back(text_of(data)); });
            return condition();
        });
    }

    void shake_hands()
    {
        add_handler();
        // The wait ends on any report, so a failed handshake gets through here too and the test
        // must look at the code.
        ASSERT_TRUE(serve_until([&] { return !handler->reports.empty(); }));
    }

    static const rig::dtls_context& server_context()
    {
        // One self-signed certificate serves all these tests. No client trusts it, which is why a
        // normal handshake reports not_verified.
        static const rig::dtls_context context(rig::dtls_identity::self_signed());
        return context;
    }

    std::shared_ptr<UDPNetwork> network = started(make_client());
    rig::dtls_session server{server_context(), [this](byte_view data) {
                                 // The exchange clears the flag as it reads it, so exactly one
                                 // packet is lost and the next goes out again.
                                 if (!std::exchange(lose_next, false))
                                     peer.send(network->getPort(0), text_of(data));
                             }};
    bool lose_next = false;
    std::vector<std::string> decrypted;

private:
    std::size_t m_served = 0;
};

INSTANTIATE_TEST_SUITE_P(every, dtls_client_network,
                         testing::Values(network_kind::general, network_kind::single, network_kind::simple));

TEST_P(dtls_client_network, nothing_that_needs_dtls_leaves_in_the_clear)
{
    // No handler has been added yet, so there is no session, and the request for DTLS must fail
    // and not fall back to plain text.
    EXPECT_FALSE(send_text(*network, peer.endpoint(), "secret without a session", true));
    network->set_dtls_only(true);
    add_handler();
    // This lets the client begin, but the server is not fed here, so the handshake stays
    // unfinished for the next check.
    settle();
    // The call does not ask for DTLS itself. The dtls-only setting alone has to stop it.
    EXPECT_FALSE(send_text(*network, peer.endpoint(), "secret during the handshake"));

    ASSERT_TRUE(serve_until([&] { return !handler->reports.empty(); }));
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::not_verified));
    // Separate parts must come out as one record, "secret at last".
    EXPECT_TRUE(
        network->send_parts(peer.endpoint(), 0, buffer_of("secret "), buffer_of("at last"), {}, false));
    ASSERT_TRUE(serve_until([&] { return !decrypted.empty(); }));
    EXPECT_THAT(decrypted, ElementsAre("secret at last"));
    EXPECT_THAT(peer.received(), Each(Not(HasSubstr("secret"))));
}

TEST_P(dtls_client_network, the_session_outlasts_an_accept_handler_and_a_lost_record)
{
    shake_hands();
    // Accept handlers are for unknown senders. The peer's records must still go to its own
    // handler, and the stranger's text to the acceptor.
    network->set_accept_handlers(acceptor);

    EXPECT_TRUE(send_text(*network, peer.endpoint(), "secret", true));
    ASSERT_TRUE(serve_until([&] { return !decrypted.empty(); }));
    EXPECT_THAT(peer.received(), Each(Not(HasSubstr("secret"))));

    server.send(view_of("first"));
    // The gap this leaves between two records must not keep "third" from being delivered.
    lose_next = true;
    server.send(view_of("lost"));
    server.send(view_of("third"));
    stranger.send(network->getPort(0), "stranger");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("stranger"));
    clock.advance(1s);
    EXPECT_THAT(delivered(handler, 2), ElementsAre("first", "third"));
}

TEST_P(dtls_client_network, a_plain_answer_ends_the_attempt)
{
    add_handler();
    // Waiting for the first hello makes sure that an attempt is under way. The server is never fed
    // in this test, so the plain text is the first answer.
    ASSERT_TRUE(run_until([&] { return !peer.received().empty(); }));
    peer.send(network->getPort(0), "plain");
    // 0x17 is the DTLS type of application data. With the attempt over, the packet has to pass
    // through as ordinary text.
    peer.send(network->getPort(0), "\x17 looks like a record");

    EXPECT_THAT(delivered(handler, 2), ElementsAre("plain", "\x17 looks like a record"));
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::plain_before_dtls));
    EXPECT_FALSE(network->get_dtls_handler(peer.endpoint()));
}

TEST_P(dtls_client_network, dtls_only_hears_nothing_that_was_not_encrypted)
{
    network->set_dtls_only(true);
    add_handler();
    peer.send(network->getPort(0), "during the handshake");
    ASSERT_TRUE(serve_until([&] { return !handler->reports.empty(); }));

    network->set_accept_handlers(acceptor);
    stranger.send(network->getPort(0), "from a stranger");
    peer.send(network->getPort(0), "during the session");
    // The plain text went to the same socket just before this record. Getting "encrypted" alone
    // therefore shows that the plain one was dropped and is not merely late.
    server.send(view_of("encrypted"));
    EXPECT_THAT(delivered(handler, 1), ElementsAre("encrypted"));
    EXPECT_THAT(delivered(acceptor, 0), ElementsAre());
    // Plain text during the handshake did not end the attempt, as it does without dtls-only.
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::not_verified));
}

TEST_P(dtls_client_network, a_rejected_certificate_leaves_no_session_to_send_through)
{
    network->set_dtls_verification(true, "127.0.0.1");
    shake_hands();
    // The same code is reported when verification is off and the session is kept. The refused send
    // below is what tells the two apart.
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::not_verified));
    EXPECT_FALSE(send_text(*network, peer.endpoint(), "secret", true));
}

TEST_P(dtls_client_network, a_handshake_ends_with_its_handler)
{
    add_handler();
    settle();
    // A shared pointer here would itself keep the session alive and spoil the checks on its
    // lifetime.
    const std::weak_ptr<DTLSHandler> first = network->get_dtls_handler(peer.endpoint());
    EXPECT_FALSE(first.expired());

    add_handler();
    settle();
    EXPECT_TRUE(first.expired()) << "the replaced session would go on resending";

    network->removeHandler(peer.endpoint());
    // If a session were still resending, this step would bring a third packet, and the exact count
    // of 2 below would fail.
    clock.advance(200ms);
    settle();
    EXPECT_EQ(peer.wait_for(2).size(), 2u) << "one hello from each session";
}

/// One network as a DTLS server, and another as its client.
class dtls_server_network : public network_fixture {
protected:
    dtls_server_network() { handler->wants_dtls = true; }

    void serve_as(const identity& self)
    {
        server->set_dtls_server({.key_file = files.write("key.pem", self.key),
                                 .certificate_file = files.write("certificate.pem", self.certificate)});
    }

    temp_dir files;
    std::shared_ptr<UDPNetwork> server = started_network({.accept_handlers = acceptor});
    std::shared_ptr<UDPNetwork> client = started_network();
    // The ports are known once the networks have started, so both endpoints must be declared after
    // them.
    const udp_endpoint server_endpoint = loopback(server->getPort(0));
    const udp_endpoint client_endpoint = loopback(client->getPort(0));
};

TEST_F(dtls_server_network, gives_each_peer_a_session_until_it_expires)
{
    serve_as(trusted_identity());
    client->set_dtls_verification(true, "127.0.0.1");
    client->addHandler(server_endpoint, handler);
    ASSERT_TRUE(run_until([&] { return !handler->reports.empty(); }));
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::verified));

    // Three packets that do not belong to a session come before the encrypted "up". They use the
    // same server socket, so receiving just "up" shows that the others were discarded.
    stranger.send(server_endpoint, "plain from a stranger");
    stranger.send(server_endpoint, "\x17 data without a handshake");
    EXPECT_TRUE(send_text(*client, server_endpoint, "plain from the client"));
    EXPECT_TRUE(send_text(*client, server_endpoint, "up", true));
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("up"));
    EXPECT_FALSE(server->get_dtls_handler(stranger.endpoint()));

    const auto own = std::make_shared<recording_handler>();
    // The session was made while the acceptor was in charge. The new handler takes it over, and no
    // second handshake is needed.
    server->addHandler(client_endpoint, own);
    EXPECT_TRUE(send_text(*client, server_endpoint, "same session", true));
    EXPECT_TRUE(send_text(*server, client_endpoint, "down", true));
    EXPECT_THAT(delivered(own, 1), ElementsAre("same session"));
    EXPECT_THAT(delivered(handler, 1), ElementsAre("down"));

    // This moves the clock past the session's lifetime, so sending through it has to fail.
    clock.advance(3s);
    settle();
    EXPECT_FALSE(send_text(*server, client_endpoint, "expired", true));
    // A count of 1 leaves the test as the sole owner, so the server has let go of the handler as
    // well.
    EXPECT_EQ(own.use_count(), 1);
}

TEST_F(dtls_server_network, refuses_an_unknown_srp_user)
{
    serve_as(self_signed_identity({.rsa = true}));
    server->set_name_pairs({{"camera", "right"}});
    // The password is the one that belongs to "camera", so the unknown user name alone must cause
    // the refusal.
    client->addHandler(server_endpoint, handler, {.user = "intruder", .password = "right"});
    ASSERT_TRUE(run_until([&] { return !handler->reports.empty(); }));
    EXPECT_THAT(handler->reports, ElementsAre(dtls_report_code::srp_failed));
    EXPECT_TRUE(log.contains("dtls_handshake_failed (server) error=4"));
}

TEST_F(dtls_server_network, adds_no_endpoint_when_its_certificate_cannot_be_loaded)
{
    // Neither file is ever written, so loading the key and certificate fails.
    server->set_dtls_server({.key_file = files.file("missing"), .certificate_file = files.file("missing")});
    client->addHandler(server_endpoint, handler);
    ASSERT_TRUE(run_until([&] { return log.contains("DTLS server init failed"); }));
    // The client's hello did arrive, but the failed setup must not leave a session for its
    // address.
    EXPECT_FALSE(server->get_dtls_handler(client_endpoint));
}

}  // namespace
}  // namespace vemo::test
