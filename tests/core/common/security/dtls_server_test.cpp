/*
 * Runs dtls_server against openssl s_client and gnutls-cli over UDP, and against dtls_client in
 * memory. The tests cover login by certificate and by SRP, loading of key files, the resend
 * schedule and the report that an endpoint is given up. Against a program, the fixture's socket is
 * the server's address, and talk_over_udp learns the client's address from its first datagram.
 */
#include "dtls_fixture.h"
#include "support/process.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

class dtls_server_test : public dtls_fixture {
protected:
    /// Runs `command`, which ends where the server's address goes.
    void exchange_data_with(const std::string& command, const std::string& expected_suite)
    {
        // start_server must have run before this. The exec puts the program in the shell's place,
        // so that judge deals with the program itself.
        process judge("exec " + command + "127.0.0.1:" + std::to_string(socket.local_endpoint().port()));
        // Written before the handshake: the program sends the text once it is connected.
        judge.write_input("from the client");
        ASSERT_TRUE(talk_over_udp(*server, [&] { return !server->delivered.empty(); })) << judge.output();
        EXPECT_THAT(server->delivered, ElementsAre("from the client"));
        EXPECT_EQ(server->completions, 1);
        EXPECT_EQ(server->certificate.status, certificate_status::verified);
        EXPECT_EQ(server->certificate.name, "127.0.0.1");
        EXPECT_THAT(server->certificate.cipher, StartsWith(expected_suite));

        server->outbox.push_back(server->encrypt("from the server"));
        ASSERT_TRUE(talk_over_udp(
            *server, [&] { return judge.output().find("from the server") != std::string::npos; }));
    }

    const dtls_server::options srp_users{.srp_users = {{"alice", "rabbit-hole"}, {"bob", "other"}}};
};

TEST_F(dtls_server_test, serves_openssl_s_client_with_an_encrypted_key)
{
    const identity credentials = self_signed_identity({.pass_phrase = "open sesame"});
    ASSERT_TRUE(start_server(credentials, {.pass_phrase = "open sesame"}));
    // A self-signed certificate is its own issuer, so the server's chain file also serves the
    // client as its list of authorities. With -verify_return_error the client breaks off if the
    // check fails.
    exchange_data_with("openssl s_client -dtls1_2 -verify_return_error -CAfile " + files.file("chain.pem") +
                           " -connect ",
                       "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_FALSE(log.contains("sesame"));
}

// The s_client of OpenSSL 3.0 cannot be the judge here: it logs in with a wrong password, whatever it is
// given.
TEST_F(dtls_server_test, serves_gnutls_cli_by_srp)
{
    ASSERT_TRUE(start_server(self_signed_identity({.rsa = true}), srp_users));
    exchange_data_with("gnutls-cli --udp --insecure --priority NORMAL:+SRP-RSA --srpusername alice "
                       "--srppasswd rabbit-hole ",
                       "SRP-RSA-AES-256-CBC-SHA");
}

TEST_F(dtls_server_test, admits_only_the_right_srp_user_and_password)
{
    const identity credentials = self_signed_identity({.rsa = true});
    // Each login gets a new server and a new client, so the lists of failures hold that login
    // only. Both ends must agree: either each has one completion or neither has any.
    const auto log_in = [&](const char* user, const char* password) {
        EXPECT_TRUE(start_server(credentials, srp_users));
        start_client({.srp_user = user, .srp_password = password});
        exchange();
        EXPECT_EQ(client->completions, server->completions);
        return server->session->is_established();
    };

    EXPECT_TRUE(log_in("alice", "rabbit-hole"));

    EXPECT_FALSE(log_in("mallory", "rabbit-hole"));
    EXPECT_THAT(server->failures, ElementsAre(dtls_report_code::srp_failed));
    EXPECT_THAT(client->failures, ElementsAre(dtls_report_code::srp_failed));

    // Here the user exists, but the password is that of alice. The client must see the same
    // failure as for an unknown user.
    EXPECT_FALSE(log_in("bob", "rabbit-hole"));
    EXPECT_THAT(client->failures, ElementsAre(dtls_report_code::srp_failed));
    EXPECT_FALSE(log.contains("rabbit-hole"));
}

TEST_F(dtls_server_test, refuses_unusable_files_but_runs_without_any)
{
    const identity locked = self_signed_identity({.pass_phrase = "open sesame"});
    // Each case fails for a reason of its own: a certificate that cannot be read, a key locked
    // with another pass phrase, and a key that loads, being unencrypted, but belongs to another
    // certificate.
    const std::pair<identity, const char*> cases[] = {
        {{"not a certificate", locked.key}, "cannot load certificate file"},
        {locked, "cannot load private key file"},
        {{locked.certificate, self_signed_identity({.rsa = true}).key}, "checking the private key failed"},
    };
    for (const auto& [credentials, complaint] : cases) {
        EXPECT_FALSE(start_server(credentials, {.pass_phrase = "wrong"}));
        EXPECT_TRUE(log.contains(complaint)) << complaint;
    }
    EXPECT_TRUE(start_server({}));
}

TEST_F(dtls_server_test, resends_its_flight_ever_more_slowly_and_gives_up_after_3_s)
{
    ASSERT_TRUE(start_server(self_signed_identity()));
    start_client();
    carry(*client, *server);
    // Nothing is carried back to the client, so the server hears no answer and has to repeat this
    // flight byte for byte.
    const std::vector<bytes> flight = server->take_outbox();

    // The wait grows by 20 ms each time. The twelve waits from 122 to 342 ms add up to 2784 ms. A
    // thirteenth of 362 ms would end at 3146 ms, past the 3 s, so the server gives up instead of
    // sending again.
    for (auto interval = 122ms; interval <= 342ms; interval += 20ms) {
        advance(interval - 1ms);
        EXPECT_TRUE(server->outbox.empty());
        advance(1ms);
        EXPECT_EQ(server->take_outbox(), flight);
    }
    EXPECT_EQ(server->expiries, 0);
    advance(1s);
    EXPECT_TRUE(server->outbox.empty());
    EXPECT_EQ(server->expiries, 1);
}

TEST_F(dtls_server_test, gives_its_endpoint_up_once_and_never_after_a_stop)
{
    for (const bool stopped : {false, true}) {
        connect();
        std::static_pointer_cast<dtls_server>(server->session)->trigger_death_timer();
        advance(2999ms);
        EXPECT_EQ(server->expiries, 0);
        if (stopped) server->session->stop();
        // Dropping the fixture's pointer 1 ms before the timer is due must neither lose the report
        // nor double it. After a stop there must be none.
        server->session.reset();
        advance(1ms);
        EXPECT_EQ(server->expiries, stopped ? 0 : 1);
    }

    connect();
    advance(1ms);
    // No death timer was started here, so letting go of the session is itself what gives the
    // endpoint up, at once and without moving the clock.
    server->session.reset();
    EXPECT_EQ(server->expiries, 1);
}

}  // namespace
}  // namespace vemo::test
