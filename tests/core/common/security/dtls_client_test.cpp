/*
 * Runs dtls_client against three servers: OpenSSL's s_server and gnutls-serv as separate programs
 * over UDP, and dtls_server in memory. The tests cover certificate checks, SRP login, resending,
 * plain answers, stopping and cipher suites. They read the outcome from the fixture's dtls_end,
 * which records completions, failures and expiries. The programs run in real time, while the
 * client's timers fire only when a test calls advance.
 */
#include "dtls_fixture.h"
#include "support/openssl_server.h"
#include "support/process.h"

#include <sys/socket.h>

#include <bit>
#include <filesystem>
#include <optional>
#include <sstream>

namespace vemo::test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using status = certificate_status;

/// Whether the salt of the first user in a users file of srptool begins with a zero byte. Its base 64 is
/// a number, most significant digit first.
bool salt_starts_with_zero_byte(const std::string& users, std::size_t salt_size)
{
    // A digit's value is its position in this string: '0' is 0, 'A' is 10 and '/' is 63.
    constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    std::istringstream fields(users);
    std::string salt;
    // Each getline overwrites the one before, so the third field is what stays.
    for (int field = 0; field < 3; ++field) std::getline(fields, salt, ':');
    // Leading '0' digits hold no bits. If there is nothing else, find_first_not_of gives npos, the
    // whole string goes and the number is zero.
    salt.erase(0, salt.find_first_not_of('0'));
    if (salt.empty()) return true;
    // Counts the bits of the number: six for each digit after the first, and as many as the first
    // one needs. A salt of 16 bytes starts with a zero byte if at most 120 bits are in use. Twenty
    // digits hold at most 6 * 19 + 6 = 120 and give true; 21 hold at least 6 * 20 + 1 = 121 and
    // give false.
    const std::size_t bits = 6 * (salt.size() - 1) + std::bit_width(digits.find(salt[0]));
    return bits <= 8 * (salt_size - 1);
}

/// The users file of gnutls-serv, made by srptool, with one user.
std::string srp_users_file(const temp_dir& files, const std::string& groups, const std::string& user,
                           const std::string& password)
{
    // OpenSSL's client reads the salt as a number and so loses its leading zero bytes: where the salt
    // starts with one, once in 256 draws, it derives another key from the right password. Such a salt
    // is drawn again.
    constexpr std::size_t salt_size = 16;
    const std::string users = files.file("users");
    for (int draw = 0; draw < 8; ++draw) {
        // The check reads only the first user of the file, so a user from an earlier draw must not
        // stay in it.
        std::filesystem::remove(users);
        run("echo " + password + " | srptool --salt " + std::to_string(salt_size) + " --passwd " + users +
            " --passwd-conf " + groups + " -u " + user);
        const bytes content = read_file(users);
        if (!salt_starts_with_zero_byte({content.begin(), content.end()}, salt_size)) return users;
    }
    throw std::runtime_error("srptool drew a salt that starts with a zero byte each time");
}

/// Starts gnutls-serv in `judge` on a free port, and returns the port once it is bound on 127.0.0.1. It
/// binds every address, where any socket may hold the port.
std::uint16_t start_gnutls_serv(std::optional<process>& judge, const std::string& arguments)
{
    return start_on_free_port(
        judge, SOCK_DGRAM,
        [&](std::uint16_t port) { return "exec gnutls-serv -p " + std::to_string(port) + " " + arguments; },
        [](const std::string& text) {
            // It names the address before it binds, and ends the line with "done" or with what failed.
            const std::size_t first = text.find("listening on IPv4");
            // Without the text, first is npos, and a search from there gives npos too. A line is
            // judged only once its newline has come: half a line lacks "done" and would pass for a
            // failure.
            const std::size_t end = text.find('\n', first);
            if (first == std::string::npos || end == std::string::npos) return binding::not_yet;
            const std::string_view line = std::string_view(text).substr(first, end - first);
            if (line.ends_with("done")) return binding::bound;
            return line.find("Address already in use") != std::string_view::npos ? binding::port_taken
                                                                                 : binding::failed;
        });
}

class dtls_client_test : public dtls_fixture {
protected:
    // Returns true as soon as the client has completed or failed, so callers still have to check
    // which of the two it was. False means that neither happened in time.
    bool shake_hands_with(const openssl_server& judge, const dtls_client::options& settings)
    {
        // The new socket is bound before the old one closes, so it gets another port, and
        // datagrams still under way from an earlier judge cannot reach the new client.
        socket = asio::ip::udp::socket(io, {loopback, 0});
        program = {loopback, judge.port()};
        start_client(settings);
        return talk_over_udp(*client, [&] { return client->has_outcome(); });
    }
};

TEST_F(dtls_client_test, verifies_openssl_s_server_and_exchanges_data_with_it)
{
    openssl_server judge(trusted_identity(), "-dtls1_2");
    ASSERT_TRUE(shake_hands_with(judge, {.verify_certificate = true, .expected_host = "127.0.0.1"}));
    ASSERT_EQ(client->completions, 1) << log.text();

    const certificate_details& seen = client->certificate;
    EXPECT_EQ(seen.status, status::verified);
    EXPECT_THAT((std::array{seen.country, seen.state, seen.locality, seen.organization}),
                ElementsAre("NO", "Test State", "Test Town", "Test Organization"));
    EXPECT_THAT(seen.details,
                testing::MatchesRegex("Status: verified\nName: 127.0.0.1\nIssuer: Test Authority\n"
                                      "Valid from: [0-9-]{10} to: [0-9-]{10}\nCipher: ECDHE-ECDSA-.*AEAD"));
    EXPECT_LT(seen.valid_from, seen.valid_to);

    // encrypt only returns the record. It has to be put in the outbox for talk_over_udp to send
    // it.
    client->outbox.push_back(client->encrypt("from the client"));
    judge.write_input("from the server");
    ASSERT_TRUE(talk_over_udp(
        *client, [&] { return judge.has_printed("from the client") && !client->delivered.empty(); }));
    EXPECT_THAT(client->delivered, ElementsAre("from the server"));
}

// OpenSSL 3.0 cannot be the judge here: its s_server finds no user of its verifier file over DTLS.
TEST_F(dtls_client_test, logs_in_to_gnutls_serv_by_srp_with_the_right_password_only)
{
    // The SRP-RSA suites have the server sign with an RSA key, so the certificate must hold one.
    const identity credentials = self_signed_identity({.rsa = true});
    const std::string groups = files.file("groups");
    run("srptool --create-conf " + groups);
    const std::string users = srp_users_file(files, groups, "alice", "rabbit-hole");
    std::optional<process> started;
    const std::uint16_t port = start_gnutls_serv(
        started, "--udp --echo --srppasswd " + users + " --srppasswdconf " + groups + " --x509certfile " +
                     files.write("certificate.pem", credentials.certificate) + " --x509keyfile " +
                     files.write("key.pem", credentials.key) + " --priority NORMAL:+SRP-RSA");
    process& judge = *started;

    // The wrong password goes first, which shows that the server still admits a user after a
    // refusal, and leaves the established client for the data exchange below the loop.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right);
        socket = asio::ip::udp::socket(io, {loopback, 0});
        program = {loopback, port};
        start_client({.srp_user = "alice", .srp_password = right ? "rabbit-hole" : "rabbit-hold"});
        // It drops a Finished that it cannot decrypt without a word.
        const std::size_t before = judge.output().size();
        // The output of the judge grows over both rounds. The search starts where this round
        // began, or the refusal of the first round would be found again in the second.
        const auto refused = [&] {
            return judge.output().find("invalid decryption", before) != std::string::npos;
        };
        // A client whose Finished is dropped in silence has no outcome at all, so the judge's own
        // message has to end the wait as well.
        ASSERT_TRUE(talk_over_udp(*client, [&] { return client->has_outcome() || refused(); }))
            << judge.output();
        EXPECT_EQ(client->completions, right ? 1 : 0);
        EXPECT_EQ(refused(), !right);
    }
    EXPECT_THAT(client->certificate.cipher, testing::StartsWith("SRP-RSA-AES-256-CBC-SHA"));
    // The judge runs with --echo, so the text coming back shows that data passes in both
    // directions.
    client->outbox.push_back(client->encrypt("from the client"));
    ASSERT_TRUE(talk_over_udp(*client, [&] { return !client->delivered.empty(); }));
    EXPECT_THAT(client->delivered, ElementsAre("from the client"));
    EXPECT_FALSE(log.contains("rabbit-hole"));
}

TEST_F(dtls_client_test, rejects_bad_certificates_of_openssl_s_server_unless_verification_is_off)
{
    // Each certificate has one defect. The first lacks the trusted issuer; the other two have it,
    // but one ended a day ago and one is made out to another host.
    const std::pair<identity, status> cases[] = {
        {self_signed_identity(), status::self_signed},
        {trusted_identity({.valid_from_days = -9, .valid_to_days = -1}), status::expired},
        {trusted_identity({.common_name = "other.example"}), status::host_mismatch},
    };
    for (const auto& [credentials, expected] : cases) {
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(expected) << " verify=" << verify);
            const openssl_server judge(credentials, "-dtls1_2");
            ASSERT_TRUE(
                shake_hands_with(judge, {.verify_certificate = verify, .expected_host = "127.0.0.1"}));
            // The status is the same whether verification is on or off; the option only decides if
            // a bad status ends the handshake. With it on there is one not_verified failure, no
            // completion, and encrypt yields an empty record.
            EXPECT_EQ(client->certificate.status, expected);
            EXPECT_EQ(client->completions, verify ? 0 : 1);
            EXPECT_EQ(client->failures, std::vector(verify ? 1 : 0, dtls_report_code::not_verified));
            EXPECT_EQ(client->encrypt("secret").empty(), verify);
        }
    }
}

TEST_F(dtls_client_test, judges_the_chain_first_and_then_the_names)
{
    const certificate_options good{.common_name = "a.example"};
    const identity intermediate = trusted_identity({.common_name = "Intermediate", .authority = true});
    const identity stranger = self_signed_identity({.common_name = "Stranger", .authority = true});
    // A certificate that is premature and has the wrong name reports premature, which shows that
    // the chain is judged before the names. An issuer that is no authority gives invalid_ca, an
    // unknown one verification_failed. A match with either the common name or a DNS name is
    // enough. The s suffix keeps the zero byte inside the last two names: they must be compared in
    // full, since cut at the zero they would equal the expected host.
    struct {
        identity credentials;
        status expected;
        const char* name;
    } const cases[] = {
        {issued_identity(intermediate, good), status::verified, "a.example"},
        {issued_identity(trusted_identity({.common_name = "Leaf"}), good), status::invalid_ca, "a.example"},
        {issued_identity(stranger, good), status::verification_failed, "a.example"},
        {trusted_identity({.common_name = "b.example", .valid_from_days = 2}), status::premature,
         "b.example"},
        {trusted_identity({.dns_names = {"b.example", "*.example"}}), status::verified, "*.example"},
        {trusted_identity({.common_name = "a.example", .dns_names = {"b.example"}}), status::verified,
         "a.example"},
        {trusted_identity({.common_name = "a.example\0.evil.test"s}), status::host_mismatch, "a.example"},
        {trusted_identity({.dns_names = {"a.example\0.evil.test"s}}), status::host_mismatch, "127.0.0.1"},
    };
    for (const auto& [credentials, expected, name] : cases) {
        ASSERT_TRUE(start_server(credentials));
        start_client({.verify_certificate = true, .expected_host = "a.example"});
        exchange();
        EXPECT_EQ(client->certificate.status, expected) << client->certificate.details;
        // The name shown is the one that matched, such as "*.example", and the common name where
        // none did.
        EXPECT_EQ(client->certificate.name, name);

        // A failed handshake has stopped the client's session through dtls_end, so nothing may be
        // delivered after it.
        client->receive(server->encrypt("data"));
        EXPECT_EQ(client->delivered.size(), expected == status::verified ? 1U : 0U);
    }
}

TEST_F(dtls_client_test, without_an_expected_host_takes_any_name_but_not_any_issuer)
{
    for (const bool trusted : {true, false}) {
        ASSERT_TRUE(start_server(trusted ? trusted_identity() : self_signed_identity()));
        start_client({.verify_certificate = true});
        exchange();
        // With no host to compare, host_mismatch is still reported but does not stop the
        // handshake. The status alone therefore does not tell whether a session was accepted.
        EXPECT_EQ(client->session->is_established(), trusted);
        EXPECT_EQ(client->certificate.status, trusted ? status::host_mismatch : status::self_signed);
    }
}

TEST_F(dtls_client_test, resends_its_hello_every_122_ms_and_gives_up_after_3_s)
{
    start_client();
    advance(121ms);
    EXPECT_EQ(client->outbox.size(), 1U);
    advance(3049ms - 121ms);
    // The first hello and 24 resends make 25, the last of them at 24 * 122 = 2928 ms. The next
    // would be due at 3050 ms, one step after this point and past the 3 s, so the further second
    // adds an expiry but no datagram.
    EXPECT_EQ(client->outbox.size(), 25U);
    EXPECT_EQ(client->expiries, 0);
    advance(1s);
    EXPECT_EQ(client->outbox.size(), 25U);
    EXPECT_EQ(client->expiries, 1);
}

TEST_F(dtls_client_test, recovers_when_the_last_flight_of_openssl_s_server_is_lost)
{
    // Without a session ticket the server's last flight begins with its ChangeCipherSpec, which is
    // what the filter below looks for in the first byte.
    const openssl_server judge(self_signed_identity(), "-dtls1_2 -no_ticket");
    program = {loopback, judge.port()};
    start_client();
    bool lost = false;
    // Once lost is set it stays set, so this datagram and all that follow it are dropped until
    // lose is cleared.
    lose = [&](const bytes& datagram) {
        return lost |= datagram[0] == dtls_content_type::change_cipher_spec;
    };
    // The server has finished and printed its suite, while the client still waits for the Finished
    // it never got.
    ASSERT_TRUE(talk_over_udp(*client, [&] { return lost && judge.has_printed("CIPHER is"); }));
    lose = nullptr;

    // OpenSSL numbers the records anew by the real clock, which therefore has to pass too.
    std::this_thread::sleep_for(600ms);
    // One resend interval of the client: it repeats its own last flight, and the server answers by
    // sending the lost one again.
    advance(122ms);
    ASSERT_TRUE(talk_over_udp(*client, [&] { return client->has_outcome(); }));
    EXPECT_EQ(client->completions, 1);
}

TEST_F(dtls_client_test, gives_way_to_a_server_that_answers_in_the_clear)
{
    for (const bool after_dtls : {false, true}) {
        start_client();
        // One byte with a DTLS content type is enough for the session to count the server as
        // speaking DTLS, though it is no whole record. Only the reported code changes; the plain
        // packet is delivered either way.
        if (after_dtls) client->receive(bytes{dtls_content_type::handshake});
        client->receive(bytes_of("plain"));
        EXPECT_THAT(client->failures, ElementsAre(after_dtls ? dtls_report_code::plain_after_dtls
                                                             : dtls_report_code::plain_before_dtls));
        EXPECT_THAT(client->delivered, ElementsAre("plain"));

        client->take_outbox();
        // This is longer than the 3 s after which a client gives up. The failure has stopped the
        // session, so neither a resend nor an expiry may follow.
        advance(4s);
        EXPECT_THAT(client->outbox, IsEmpty());
        EXPECT_EQ(client->expiries, 0);
    }
}

TEST_F(dtls_client_test, reports_nothing_once_it_is_stopped)
{
    ASSERT_TRUE(start_server(self_signed_identity()));
    start_client();
    // The hello is already in the outbox, so exchange still gets an answer from the server and
    // hands it to the stopped session, which must ignore it.
    client->session->stop();
    exchange();
    client->receive(bytes_of("plain"));
    advance(4s);
    EXPECT_FALSE(client->has_outcome());
    EXPECT_EQ(client->expiries, 0);
}

TEST_F(dtls_client_test, uses_the_configured_suites_and_cannot_start_with_unknown_ones)
{
    ASSERT_TRUE(start_server(self_signed_identity()));
    start_client({.cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384"});
    exchange();
    EXPECT_THAT(client->certificate.cipher, testing::StartsWith("ECDHE-ECDSA-AES256-GCM-SHA384"));

    const auto broken = std::make_shared<dtls_client>(client);
    EXPECT_FALSE(broken->init_client_CTX({.cipher_list = "NO-SUCH-SUITE"}));
    // After a failed init_client_CTX the handshake has to refuse as well, rather than run with
    // default suites.
    EXPECT_FALSE(broken->initiate_dtls_handshake({}));
}

}  // namespace
}  // namespace vemo::test
