// A network sink on a frozen clock, whose channel writes to a list. The server's side is played by hand, with
// the rig's encoders.
#pragma once

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/runtime/fragment_list.h"
#include "rate_control/limiter.h"
#include "sinks/base/network_sink.h"
#include "sinks/sink_test_tools.h"
#include "support/manual_clock.h"
#include "support/rig/control_channel.h"
#include "support/rig/messages.h"
#include "support/rig/synthetic_stream.h"

#include <gmock/gmock.h>

namespace vemo::test {

// Takes the place of the network: a datagram is joined into one copy and listed in the order of
// sending. While full is set it is refused, nothing is listed and the sender gets false.
class listing_channel final : public sendrecv_logic {
public:
    using sendrecv_logic::sendrecv_logic;

    std::vector<bytes> datagrams;
    bool full = false;

private:
    bool send_packet(const buffer_handle& first, const buffer_handle& second, const buffer_handle&) override
    {
        // The second buffer may be absent and then adds nothing; the third is ignored.
        return add(joined({first.bytes(), second ? second.bytes() : byte_span{}}));
    }

    bool send_packet(const fragment_list& packet) override
    {
        return add(joined({packet.flatten(0, 0).bytes()}));
    }

    bool add(bytes datagram)
    {
        if (!full) datagrams.push_back(std::move(datagram));
        return !full;
    }
};

/// Connects without asking anybody, and lets the tests set what a derived class would.
class open_sink final : public network_sink {
public:
    open_sink(io_context& io, options settings) : network_sink(io, std::move(settings))
    {
        // Must be set before accept(), which passes it on. Tests that need another rate change it
        // between renew() and connect().
        m_max_packet_rate = 1000;
    }

    // First half of connecting: starts the sink and gives it the channel, all under the sink's
    // lock. accept() has to follow.
    void attach(std::shared_ptr<sendrecv_logic> channel)
    {
        const sink_lock lock(m_mutex);
        start_locked();
        init_network(std::move(channel));
        m_state = sink_state::connecting;
    }

    bool accept(std::uint32_t ssrc, std::int32_t latency_ms)
    {
        const sink_lock lock(m_mutex);
        // On refusal the state is not moved to connected, and the sink's status tells the reason.
        if (!init_qos(ssrc, {.max_latency = latency_ms})) return false;
        source_ready(m_max_packet_rate, 0, 'T', 0);
        m_state = sink_state::connected;
        return true;
    }

    using network_sink::m_allow_high;
    using network_sink::m_fec;
    using network_sink::m_file_transfer;
    using network_sink::m_limiter;
    using network_sink::m_max_packet_rate;
    using network_sink::m_remote_version;
    using network_sink::m_short_stream_id;
    using network_sink::m_stats;
    using network_sink::m_timeout;
    using network_sink::recrypt_packet;
};

// Holds one sink with its listener and channel, and the server that talks to it. Test suites use
// it through aliases. Work happens on the test's own thread, inside a call or while run_for()
// polls, so results can be checked right after.
class sink_fixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t ssrc = 0x11223344;

    ~sink_fixture() override { sink->stop(); }

    /// Replaces the sink and its channel by new ones.
    void renew()
    {
        // On the first call, from SetUp, there is no sink yet. The clock and counted_bytes are not
        // reset, and settings made on the old sink are gone.
        if (sink) sink->stop();
        listener = std::make_shared<noting_listener>();
        channel = std::make_shared<listing_channel>(io);
        server.forget_replies();
        next_sequence = 0;
        sink = std::make_shared<open_sink>(
            io, network_sink::options{.who = {.listener = listener, .id = "user", .stream = "cam1"},
                                      .count_pids = true,
                                      .counters = {.local_peers = &counted_bytes}});
    }

    void SetUp() override { renew(); }

    void connect()
    {
        sink->attach(channel);
        // A failed ASSERT leaves only this function, so the test itself would go on.
        ASSERT_TRUE(sink->accept(ssrc, 1000));
    }

    /// With the clock frozen, this limiter's budget never grows: it grants the first packets and no more.
    void add_limiter()
    {
        sink->m_limiter = std::make_unique<limiter>(limiter::options{.id = "test",
                                                                     .max_packet_rate = 1000,
                                                                     .initial_bitrate = 8'000'000,
                                                                     .live = true,
                                                                     .max_bitrate = 8'000'000,
                                                                     .encoder_driven = true});
    }

    void run_for(std::chrono::milliseconds time)
    {
        // Small steps let timers fire near their time instead of all at the end. The last step is
        // cut short: 120 ms run as 50, 50 and 20. A time of zero does not even poll.
        for (; time > 0ms; time -= 50ms) {
            clock.advance(std::min(time, 50ms));
            // A poll that runs out of work leaves the context stopped, and without a restart the
            // next poll would return at once.
            io.restart();
            io.poll();
        }
    }

    bool send(const buffer_handle& packet, std::uint32_t timestamp = 1, const buffer_handle& extra = {})
    {
        // The number is used up even if the sink refuses the packet.
        return sink->send_data(packet, extra, {next_sequence++, timestamp});
    }
    bool send() { return send(source_packet(unit)); }

    void receive(byte_view datagram) { channel->handle_new_packet(buffer_handle::copy_of(datagram)); }

    /// Sends the sink a request, and returns its answer or nothing.
    bytes ask(byte_view message)
    {
        const std::size_t before = channel->datagrams.size();
        receive(server.seal(message, rig::message_kind::request_once, ssrc));
        // No new datagram means no answer. Otherwise the last one is taken as the answer, without
        // its 12-byte header, so the sink must reply within receive() and send nothing after it.
        return channel->datagrams.size() == before ? bytes{} : bytes_from(channel->datagrams.back(), 12);
    }

    static std::uint32_t status_of(byte_view reply) { return rig::reader(reply, 12).u32(); }
    rig::sender_statistics report(const rig::report& figures)
    {
        return rig::sender_statistics::decode(ask(figures.encode()));
    }

    void request_resend(std::uint16_t sequence)
    {
        // Written by hand and not sealed, unlike the requests of ask(). The first five fields make
        // up the 12-byte packet header.
        receive(rig::writer()
                    .u8(0)
                    .u8(rig::packet_type::resend)
                    .u16(0)
                    .u32(0)
                    .u32(ssrc)
                    .u32(1)
                    .u16(sequence)
                    .data());
    }

    // Returns copies, so a result has to be stored before a reference to one of its datagrams is
    // kept.
    std::vector<bytes> sent(bool (*is_wanted)(int)) const
    {
        std::vector<bytes> wanted;
        std::ranges::copy_if(channel->datagrams, std::back_inserter(wanted),
                             [&](const bytes& datagram) { return is_wanted(rig::type_of(datagram)); });
        return wanted;
    }
    std::vector<bytes> media() const { return sent(rig::is_media); }

    /// The messages with this id, without their packet headers.
    std::vector<bytes> messages(std::uint32_t id) const
    {
        std::vector<bytes> wanted;
        // The id stands at byte 20, eight bytes into the message that follows the packet header.
        for (const bytes& packet : sent(rig::is_control))
            if (rig::reader(packet, 20).u32() == id) wanted.push_back(bytes_from(packet, 12));
        return wanted;
    }

    receiver_statistics received() const
    {
        receiver_statistics stats;
        sink->get_network_stats(stats);
        return stats;
    }

    // Seven transport packets, 1316 bytes.
    const bytes unit = rig::synthetic_stream(1);
    // Members are destroyed in reverse order, so the fixture gives up the sink before the io
    // context and the counter that the sink refers to.
    manual_clock clock;
    io_context io;
    byte_counter counted_bytes = 0;
    rig::control_channel server;
    std::shared_ptr<noting_listener> listener;
    std::shared_ptr<listing_channel> channel;
    std::shared_ptr<open_sink> sink;
    // Wider than the 16 bits that a packet carries, so tests can start beyond 65,535.
    std::uint32_t next_sequence = 0;
};

}  // namespace vemo::test
