// Datagrams into a live stream, plain or bonded, from its first request on and while media flows.

#include "fuzz/scripted_session.h"
#include "sinks/bonded/push_sink_bonded.h"
#include "sinks/sink_test_tools.h"
#include "support/rig/synthetic_stream.h"

namespace vemo::fuzz {
namespace {

namespace id = rig::message_id;
using route = session_seed::route;

/// The bits of an input's first two bytes, which choose the host's settings.
enum setting : std::uint16_t {
    key_exchange = 1,
    fec = 2,
    adaptive = 4,
    encoder = 8,
    padding = 16,
    no_arq = 32,
    high_rate = 64,
    multiplexed = 128,
    payload_key = 256,
    stop_on_drop = 512,
    backup_link = 1024,
    accumulation = 2048,
    source_key = 4096,
};

// Serves as the stream's limit and as the encoder's, and is the ceiling that the encoder's setter
// checks.
constexpr std::uint32_t max_bitrate = 8'000'000;

/// Grants what the server asks for, so that the code behind those requests runs.
class granting_listener final : public test::noting_listener {
    bool on_pause_request(const sink_ptr&) override { return true; }
    bool on_resume_request(const sink_ptr&) override { return true; }
    migrate_decision on_migrate_request(const sink_ptr&, const migrate_request_msg&) override
    {
        return {true};
    }
};

// Two bits work in reverse: `untimed` holds while key_exchange is clear, and ARQ is on while
// no_arq is clear. A value of 34, fec plus no_arq, thus gives FEC without ARQ. The bits are
// independent, so adaptive may be set with FEC off.
push_options sink_options(std::uint16_t chosen)
{
    return {
        .sink = {.who = {.listener = std::make_shared<granting_listener>(), .id = "user", .stream = "cam1"},
                 .untimed = !(chosen & key_exchange),
                 .header_pool = bool(chosen & source_key),
                 .count_pids = true},
        .fec = {.enabled = bool(chosen & fec), .adaptive = bool(chosen & adaptive), .overhead = 30},
        .arq_enabled = !(chosen & no_arq),
        .padding = bool(chosen & padding),
        .stop_on_drop = bool(chosen & stop_on_drop),
        .allow_high = bool(chosen & high_rate),
        .autodtls = false};
}

// Settings for both kinds of stream. The network is not filled in here: run_plain() adds it, while
// in run_bonded() each link carries its own.
push_start_options start_options(std::uint16_t chosen)
{
    push_start_options settings{
        .server_host = "127.0.0.1",
        .server_port = 2088,
        .fixed_local_port = 30001,
        .timing = {.max_latency = 1000},
        .stream = {.params = {.max_bitrate = max_bitrate, .packet_rate = chosen & high_rate ? 5000u : 900u}},
        .agree_key = bool(chosen & payload_key),
        .multiplexed = bool(chosen & multiplexed)};
    // Without this bit the encoder settings keep their defaults and no setter is installed.
    if (chosen & encoder) {
        settings.encoder = {.max_bitrate = max_bitrate, .min_bitrate = 500'000, .step_time = 10};
        // The setter captures nothing, so the sink may call it at any time without depending on
        // this function's locals.
        settings.encoder.setter = [](std::uint32_t bitrate, bool) {
            require(bitrate <= max_bitrate, "the encoder is never asked for more than the host's maximum");
        };
    }
    return settings;
}

/// `shape` holds the number of transport-stream packets, and the frame marks of the payload header.
void send_packet(push_sink_2& sink, std::uint8_t shape, std::uint32_t sequence, bool encrypted)
{
    // Built once, and kept for the life of the process, since the views taken below point into it.
    static const bytes unit = rig::synthetic_stream(1);
    // Between one and seven whole packets: a shape of 9 gives 9 % 7 + 1 = 3.
    const byte_view payload = byte_view(unit).first((shape % 7 + 1u) * rig::ts_packet_size);
    // An encrypted packet has a header of six bytes, of which only the first is filled in. The
    // others stay zero.
    bytes header(encrypted ? 6 : 1);
    // The top three bits come straight from the shape, bit 3 leaves out the sync header's bits,
    // and 0x10 marks encryption. An encrypted packet with shape 0xA9 gets 0xA0 | 0x10 = 0xB0.
    header[0] = (shape & 0xE0) | (shape & 8 ? 0 : test::sync_header[0]) | (encrypted ? 0x10 : 0);
    sink.send_data(test::source_packet(payload, header), buffer_handle::copy_of(payload),
                   {sequence, static_cast<std::uint32_t>(now_90khz())});
}

void play(scripted_session& session, push_sink_2& sink, input& script, std::uint16_t chosen)
{
    // The key is set before any packet is sent, because with this bit chosen the very first one is
    // already marked as encrypted.
    if (chosen & source_key) sink.set_source_encryption(0, bytes(16, 1));
    std::uint32_t sequence = 0;
    // The numbers rise by one with each packet and leave no gaps, so losses can only come from
    // what the script does to the conversation.
    session.play(script,
                 [&](std::uint8_t shape) { send_packet(sink, shape, sequence++, chosen & source_key); });
    // The disconnect comes before the stop, so that it meets a sink that has not been stopped yet.
    sink.disconnect(status_code::stopped);
    sink.stop();
}

void run_plain(input script)
{
    // These two bytes are taken off before play() gets the script. seed() writes the same two at
    // the front.
    const std::uint16_t chosen = script.u16();
    scripted_session session(1);
    push_start_options settings = start_options(chosen);
    settings.network = session.server();

    const auto sink = std::make_shared<push_sink_2>(session.io(), sink_options(chosen));
    // Accumulation is configured before the start. Only this run reads the bit; in the bonded run
    // it has no effect.
    if (chosen & accumulation) sink->set_accumulation(1500, 10);
    require(sink->start(std::move(settings)), "the stream starts");
    play(session, *sink, script, chosen);
}

void run_bonded(input script)
{
    const std::uint16_t chosen = script.u16();
    scripted_session session(2);
    // Both links have the same addresses and ports. They are told apart by their label and by the
    // session's server for their index.
    const auto link = [&](std::size_t index, const char* label, bool backup) {
        return link_config{{.server_host = "127.0.0.1",
                            .server_port = 2088,
                            .local_port = 30001,
                            .backup = backup,
                            .label = label},
                           session.server(index)};
    };

    const auto sink = std::make_shared<push_sink_bonded>(session.io(), sink_options(chosen));
    // Only the second link can be a backup, so there is always an ordinary one.
    require(sink->start({link(0, "a", false), link(1, "b", chosen & backup_link)}, start_options(chosen)),
            "the stream starts");
    play(session, *sink, script, chosen);
}

// Seeds.

session_seed seed(unsigned chosen)
{
    return session_seed(rig::writer().u16(chosen).data());
}

// The overhead of 30 is the one that sink_options() sets. The code letter is a parameter because
// some seeds need 'U' instead of 'T'.
rig::connect_reply acceptance(char code = 'T')
{
    return {
        .ssrc = 0x1234, .fec = {.enabled = true, .overhead_percent = 30, .letter = code}, .latency_ms = 1000};
}

bytes redirect_to(const std::string& host)
{
    return rig::connect_reply{.status = rig::reply_status::redirect, .redirect_host = host}.encode(
        id::connect);
}

// A 32-bit number followed by two 16-bit ones. The high_rate seed does not use this body, but
// writes its own with 32-bit numbers.
const rig::writer two_losses = rig::writer().u32(2).u16(1).u16(3);
const rig::report figures{
    .received = 900, .dropped = 9, .bitrate = 7'000'000, .packet_rate = 700, .flow = 255};

std::vector<bytes> plain_seeds()
{
    const bytes accepted = acceptance().encode(id::connect);
    const rig::p2p_target peer{.host = "127.0.0.1", .port = 1, .ssrc = 0x1234, .broadcast_port = 2};
    // A second acceptance that already names the peer and carries a public key, for the seed in
    // which the stream has a payload key.
    rig::connect_reply with_peer = acceptance('U');
    with_peer.p2p = peer;
    with_peer.public_key = bytes(32, 7);
    // Ten seconds instead of the one second that the host asks for in start_options().
    rig::connect_reply long_latency = acceptance();
    long_latency.latency_ms = 10'000;

    // The seed connects and sends four packets first, so that the requests meet a running stream.
    session_seed requests = seed(stop_on_drop | multiplexed).reply(accepted).send(4);
    // Every message number gets the same sixteen bytes as its body. A packet follows each one, so
    // media is also offered after a request that may have changed the stream's state.
    for (const std::uint32_t message : {208, 104, 105, 115, 118, 119, 121, 124, 243, 703, 206})
        requests.request(rig::make_message(message, rig::writer().u64(2).u32(0).u32(0))).send(1);

    // Steps follow the order of a real conversation: a key is agreed before the encrypted reply,
    // and an acceptance comes before the media and the requests about it. One seed is never
    // accepted, only redirected twice. The last is cut off by a disconnect and then accepted once
    // more, so that media is sent across a reconnection.
    return {requests,
            seed(accumulation | fec).reply(accepted).second().ask_again(two_losses),
            seed(key_exchange | fec)
                .agree_key()
                .via(0, route::encrypted)
                .reply(accepted)
                .second()
                .ask_again(two_losses),
            seed(fec | adaptive | encoder)
                .reply(accepted)
                .second()
                .second(9)
                .request(figures.encode())
                .wait(9s)
                .second(),
            seed(fec | encoder | padding)
                .reply(accepted)
                .second()
                .second()
                .ask_again(two_losses)
                .wait(25s)
                .wait(5s),
            seed(high_rate)
                .reply(long_latency.encode(id::connect))
                .send(4)
                .ask_again(rig::writer().u32(1).u32(2)),
            seed(0).reply(redirect_to("::1")).wait(200ms).reply(redirect_to("name.invalid")).wait(200ms),
            seed(fec)
                .reply(accepted)
                .request(rig::make_p2p_target(peer))
                .second()
                .via(0, route::from_peer)
                .request(figures.encode(id::p2p_report))
                .ask_again(two_losses),
            seed(payload_key | source_key)
                .reply(with_peer.encode(id::connect))
                .send(20)
                .request(rig::make_disconnect(rig::disconnect_reason::p2p_abort))
                .wait(200ms)
                .reply(accepted)
                .send(2)};
}

std::vector<bytes> bonded_seeds()
{
    // Brings up both links, one after the other. Each gets its port test reply, then a key if
    // key_exchange is chosen, and then its acceptance, as master on link 0 and as slave on link 1.
    const auto connected = [](unsigned chosen, char code) {
        session_seed script = seed(chosen);
        for (const std::uint8_t link : {0, 1}) {
            script.via(link).reply(rig::make_reply(id::port_test));
            if (chosen & key_exchange) script.agree_key();
            script.reply(acceptance(code).encode(link == 0 ? id::connect_master : id::connect_slave));
        }
        // The loop leaves the script on link 1, so it has to be turned back to link 0 for what the
        // callers add.
        return script.second().via(0).second(3);
    };
    // The report about "a" uses the label that run_bonded() gives link 0. The limit of 1,000,000
    // lies between the encoder's minimum of 500,000 and its maximum of 8,000,000, so it can be
    // obeyed without leaving the host's range.
    return {
        connected(fec | key_exchange, 'U').ask_again(two_losses).request(rig::make_disconnect(13)).wait(5s),
        connected(fec | encoder, 'T')
            .via(1, route::wrapped)
            .second()
            .second(20)
            .request(figures.encode_about("a"))
            .wait(4s)
            .send(20)
            .request(rig::make_message(id::max_limit, rig::writer().u64(1'000'000)))
            .second(),
        connected(backup_link, 'T')
            .request(rig::make_p2p_target({.host = "::1", .port = 1}))
            .send(9)
            .via(0, route::wrapped)
            .request(rig::make_disconnect(13))};
}

const target stream("stream", run_plain, plain_seeds);
// Kept apart from the plain target because the scripts differ: these turn to link 1, which a
// session opened with one link does not have.
const target bonded("bonded", run_bonded, bonded_seeds);

}  // namespace
}  // namespace vemo::fuzz
