// A push session against the rig's receiver. The test's thread is the session's worker, and its clock is
// frozen.
#pragma once

#include "core/common/udp/udp_network.h"
#include "sinks/push/push_sink_2.h"
#include "sinks/sink_test_tools.h"
#include "support/manual_clock.h"
#include "support/rig/receiver.h"
#include "support/rig/synthetic_stream.h"
#include "support/rig/udp_socket.h"
#include "support/wait.h"

#include <gmock/gmock.h>

namespace vemo::test {

/// Notes where each datagram is meant to go, and lets none leave the machine. It can also start as though
/// another program held some of the local ports, which it then holds itself while the session binds them.
class fenced_network final : public UDPNetwork {
public:
    explicit fenced_network(io_context& io) : UDPNetwork(io, {}) {}

    std::vector<bool> start(const std::vector<udp_bind_record>& records, bool nofrag) override
    {
        std::vector<std::unique_ptr<rig::udp_socket>> held;
        for (const udp_bind_record& record : records) {
            tried.push_back(record.local_port);
            if (!taken || !taken(record.local_port)) continue;
            try {
                held.push_back(
                    std::make_unique<rig::udp_socket>(rig::endpoint{"0.0.0.0", record.local_port}));
            } catch (const std::system_error&) {
                // Held already, by another program.
            }
        }
        return UDPNetwork::start(records, nofrag);
    }

    bool send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls) override
    {
        bytes datagram;
        for (const byte_view range : ranges) datagram = joined({datagram, range});
        sent.emplace_back(endpoint, std::move(datagram));
        return !endpoint.address().is_loopback() || UDPNetwork::send(endpoint, socket_index, ranges, dtls);
    }

    void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                    const srp_credentials& srp) override
    {
        has_handler = true;
        UDPNetwork::addHandler(endpoint, std::move(handler), srp);
    }

    void removeHandler(const udp_endpoint& endpoint) override
    {
        has_handler = false;
        UDPNetwork::removeHandler(endpoint);
    }

    std::vector<std::pair<udp_endpoint, bytes>> sent;
    bool has_handler = false;
    /// The local ports to hold, by port.
    std::function<bool(std::uint16_t)> taken;
    /// The local port of each socket that a start was asked for, in order.
    std::vector<std::uint16_t> tried;
};

class push_fixture : public ::testing::Test {
protected:
    using reply_edit = std::function<void(rig::connect_reply&)>;

    ~push_fixture() override
    {
        if (sink) sink->stop();
    }

    /// Makes a new session from `options`, and starts it with `settings`.
    bool start()
    {
        if (sink) sink->stop();
        listener = std::make_shared<noting_listener>();
        options.sink.who.listener = listener;
        next_sequence = 0;
        settings.network = network = std::make_shared<fenced_network>(io);
        sink = std::make_shared<push_sink_2>(io, options);
        options.sink.who.listener.reset();
        if (before_start) before_start();
        return sink->start(settings);
    }

    /// Starts, follows any redirects, and answers how the session came out.
    status_code connect()
    {
        start();
        EXPECT_TRUE(settle([&] { return listener->ready + listener->failures > 0; }));
        return sink->status();
    }

    template <class Condition>
    [[nodiscard]] bool poll_until(Condition condition)
    {
        return wait_until([&] {
            io.restart();
            io.poll();
            return condition();
        });
    }

    /// As `poll_until`, and lets time pass whenever the session waits to restart.
    template <class Condition>
    [[nodiscard]] bool settle(Condition condition)
    {
        return poll_until([&] {
            if (sink->state() == sink_state::connecting && !network->has_handler) clock.advance(100ms);
            return condition();
        });
    }

    void advance(std::chrono::milliseconds time)
    {
        clock.advance(time);
        io.restart();
        io.poll();
    }

    void edit_replies(reply_edit edit)
    {
        server.configure([&](rig::receiver_options& receiver) {
            receiver.on_connect = [edit](const rig::connect_request&, rig::connect_reply& reply) {
                edit(reply);
            };
        });
    }

    /// Has `from` send a request, and returns the session's answer.
    rig::control_message ask(rig::receiver& from, const bytes& message)
    {
        const std::uint32_t id = rig::reader(message, 8).u32();
        const auto answers = [&] {
            return from.inspect([&](const rig::recording& r) { return r.messages_with(id); });
        };
        const std::size_t before = answers().size();
        from.send(message, rig::message_kind::request_once);
        return poll_until([&] { return answers().size() > before; }) ? answers().back()
                                                                     : rig::control_message{};
    }

    bool send(const buffer_handle& packet) { return sink->send_data(packet, {}, {next_sequence++, 1}); }
    bool send() { return send(source_packet(unit)); }

    const bytes unit = rig::synthetic_stream(1);
    manual_clock clock;
    io_context io;
    rig::receiver server{{.report_interval = 0s}};

    push_options options{
        .sink = {.who = {.id = "user", .stream = "cam1", .stream_key = stream_key_text("secret")}},
        .autodtls = false};
    push_start_options settings{.server_host = "127.0.0.1",
                                .server_port = server.port(),
                                .timing = {.max_latency = 1000},
                                .stream = {.params = {.max_bitrate = 8'000'000, .packet_rate = 913}}};
    std::function<void()> before_start;

    std::shared_ptr<noting_listener> listener;
    std::shared_ptr<fenced_network> network;
    std::shared_ptr<push_sink_2> sink;
    std::uint32_t next_sequence = 0;
};

}  // namespace vemo::test
