// Records into a DTLS client and a DTLS server. The two also talk to each other, and the input loses,
// repeats, reorders and damages what they say, so that it meets them in every state of the handshake and
// after it.

#include "core/common/security/dtls_client.h"
#include "core/common/security/dtls_server.h"
#include "fuzz/fixed_clock.h"
#include "fuzz/target.h"
#include "support/certificates.h"
#include "support/rig/wire.h"
#include "support/temp_dir.h"

namespace vemo::fuzz {
namespace {

/// Each step is followed by a byte that chooses the end which receives, or which encrypts.
enum class step { datagram, carry_flight, carry_one, damage, encrypt, wait, count };
/// How the server shows who it is. The client verifies the certificate in the middle two.
enum class setup { unchecked, self_signed, trusted, srp, count };

// One end of the conversation, which acts as the owner that its session calls back. Nothing goes
// to a network: what the session sends is queued in `sent` until a step carries it to the other
// end.
struct session_end final : dtls_owner {
    explicit session_end(io_context& loop) : io(loop) {}

    void receive(byte_view datagram) const
    {
        session->handle_receive(buffer_handle::copy_of(datagram), dtls_peer_context::init(0, {}));
    }

    io_context& get_io_service() override { return io; }
    buffer_handle get_buffer() override { return buffer_handle::allocate(1500); }

    bool dtls_send_packet(const buffer_handle& datagram, const dtls_peer_context&) override
    {
        // Datagrams are copied in and never removed, which lets a later step repeat an old one or
        // change it in place.
        sent.emplace_back(datagram.bytes().begin(), datagram.bytes().end());
        return true;
    }

    void dtls_deliver_packet(buffer_handle packet, const dtls_peer_context&) override
    {
        touch(packet.bytes());
    }

    void dtls_handshake_complete(const dtls_peer_context&, const certificate_details&) override
    {
        // Only the client in the self_signed setup has must_fail set, so there a completed
        // handshake is itself the failure.
        require(!must_fail, "a certificate that nobody vouches for is refused");
    }

    // The end outlives its stopped session, and later steps still hand it datagrams and data to
    // encrypt.
    void dtls_handshake_failed(dtls_report_code, const certificate_details&) override { session->stop(); }
    void dtls_state_unknown_expired(const udp_endpoint&) override {}

    io_context& io;
    std::shared_ptr<DTLSHandler> session;
    bool must_fail = false;
    std::vector<bytes> sent;
    // Index of the next datagram in `sent` that carry_flight will deliver. The carry_one and
    // damage steps leave it alone, so a datagram repeated by carry_one can still arrive again with
    // its flight.
    std::size_t carried = 0;
};

dtls_server::options server_options(const std::string& name, const test::identity& identity)
{
    // Static, so the directory lasts until the process ends, and the paths in the options stay
    // usable from one input to the next.
    static const test::temp_dir files;
    return {files.write(name + ".key", identity.key), files.write(name + ".pem", identity.certificate)};
}

dtls_server::options server_options(setup chosen)
{
    // All three identities are made on the first call, whichever setup is chosen, and then reused
    // by every later input.
    static const auto unknown = server_options("unknown", test::self_signed_identity());
    static const auto known = server_options("known", test::trusted_identity({.dns_names = {"*.b.example"}}));
    static const auto rsa = server_options("rsa", test::self_signed_identity({.rsa = true}));
    // The unchecked and self_signed setups share one server identity. They differ only in whether
    // the client verifies it.
    if (chosen != setup::srp) return chosen == setup::trusted ? known : unknown;

    dtls_server::options settings = rsa;
    settings.srp_users = {{"user", "secret"}};
    return settings;
}

void start(const std::shared_ptr<session_end>& client, const std::shared_ptr<session_end>& server,
           setup chosen)
{
    const auto peer = dtls_peer_context::init(0, {});
    const auto accepting = std::make_shared<dtls_server>(server);
    server->session = accepting;
    require(accepting->init_server_CTX(server_options(chosen), peer), "the server starts");
    accepting->trigger_death_timer();

    const auto connecting = std::make_shared<dtls_client>(client);
    client->session = connecting;
    // Set before the handshake begins, so that no completion can slip past the check.
    client->must_fail = chosen == setup::self_signed;
    // The expected host a.b.example falls under the name *.b.example of the trusted identity, so
    // in that setup the name does not stand in the way.
    const dtls_client::options settings{.verify_certificate =
                                            chosen == setup::self_signed || chosen == setup::trusted,
                                        .expected_host = "a.b.example",
                                        .srp_user = chosen == setup::srp ? "user" : "",
                                        .srp_password = "secret"};
    require(connecting->init_client_CTX(settings) && connecting->initiate_dtls_handshake(peer),
            "the client starts");
}

void take_step(step what, session_end& end, session_end& other, input& script)
{
    switch (what) {
    case step::datagram: return end.receive(script.list());
    // Everything not yet carried is delivered, oldest first. Replies go to the receiver's own
    // queue, not to the one being walked, so the loop ends once the sender's queue is used up.
    case step::carry_flight:
        while (other.carried < other.sent.size()) end.receive(other.sent[other.carried++]);
        return;
    case step::encrypt: {
        const bytes plaintext = script.list();
        const byte_view parts[] = {plaintext};
        // For this step `end` is the sender. A record, if there is one, joins its queue like any
        // other datagram, and reaches the other end only through a later carry step.
        if (const buffer_handle record = end.session->handle_send(parts)) end.dtls_send_packet(record, {});
        return;
    }
    default: break;
    }

    // This also keeps the modulo on the next line from dividing by zero.
    if (other.sent.empty()) return;
    // The byte counts back from the newest datagram. With five sent, a 7 gives 7 % 5 = 2, which is
    // index 5 - 1 - 2 = 2.
    bytes& datagram = other.sent[other.sent.size() - 1 - script.u8() % other.sent.size()];
    if (what == step::carry_one) return end.receive(datagram);
    std::size_t at = script.u16();
    // The changes are made to the queued copy, so the other end notices them only if that datagram
    // is carried afterwards. The position wraps at the end of the datagram.
    for (const std::uint8_t flips : script.list(16)) datagram[at++ % datagram.size()] ^= flips;
}

void run(input script)
{
    fixed_clock clock;
    io_context io;
    const std::array ends{std::make_shared<session_end>(io), std::make_shared<session_end>(io)};
    start(ends[0], ends[1], script.choice<setup>());

    for (int steps = 0; steps < 60 && !script.empty(); ++steps) {
        const step what = script.choice<step>();
        // Read for every step. For wait it is a time in units of 20 ms; otherwise its low bit
        // picks the first end, and the complement picks the other, so the two are never the same.
        const std::uint8_t argument = script.u8();
        if (what == step::wait)
            clock.advance(argument * 20ms);
        else
            take_step(what, *ends[argument & 1], *ends[~argument & 1], script);
        // A poll that runs out of work leaves the io_context stopped, and without the restart the
        // next poll would return without running anything.
        io.restart();
        io.poll();
    }
    for (const auto& end : ends) end->session->stop();
}

std::vector<bytes> seeds()
{
    constexpr std::uint8_t client = 0;
    constexpr std::uint8_t server = 1;
    const bytes alert = test::from_hex("15 fefd 0000 000000000009 0002 0228");

    std::vector<bytes> scripts;
    for (int chosen = 0; chosen < int(setup::count); ++chosen) {
        rig::writer script;
        const auto add = [&](step what, std::uint8_t argument) -> auto&
        {
            return script.u8(int(what)).u8(argument);
        };
        script.u8(chosen);
        add(step::wait, 7);
        // The named end receives, so the server comes first, to take what the client sent in
        // start(). The flights then alternate.
        for (const auto end : {server, client, server, client, server, client}) add(step::carry_flight, end);
        for (const auto end : {server, client}) {
            // The encrypt step names the sender, and these records are meant for `end`, hence the
            // negation.
            for (int i = 0; i < 3; ++i) add(step::encrypt, !end).list(bytes(20, 0x60));
            // If the three records were made, age 2 is the oldest and 0 the newest. Both arrive
            // ahead of the middle one, and again when the flight is carried below.
            for (const int age : {2, 0}) add(step::carry_one, end).u8(age);
            add(step::wait, 7);
            // Age 1 is the middle record, not carried yet. Its byte at position 10 is flipped with
            // 4 before carry_flight delivers it.
            add(step::damage, end).u8(1).u16(10).list(bytes{4});
            add(step::carry_flight, end);
            add(step::datagram, end).list(alert);
        }
        scripts.push_back(script.data());
    }
    return scripts;
}

const target dtls("dtls", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
