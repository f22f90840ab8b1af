#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network_single.h"
#include "sinks/push/push_sink_2.h"
#include "sinks/sink_test_tools.h"
#include "support/rig/receiver.h"
#include "support/rig/synthetic_stream.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

void read_everything(const push_sink_2& sink)
{
    sink_statistics sent;
    receiver_statistics received;
    sink.get_stats(sent);
    sink.get_network_stats(received);
    sink.get_limiter_info();
    sink.get_connected_text();
    sink.get_server_address();
    sink.get_server_host();
    sink.get_certificate_details();
    sink.get_uptime_seconds();
}

// Mostly for the thread sanitizer. Each round stops the session at another point of its life.
TEST(push_threads, sending_reading_and_stopping_may_race_with_the_worker)
{
    rig::receiver server({.keeps = rig::keep::counts, .report_interval = 2ms});
    const auto worker = std::make_shared<worker_thread>();
    worker->start();
    const bytes unit = rig::synthetic_stream(1);

    for (int round = 0; round < 12; ++round) {
        const auto listener = std::make_shared<noting_listener>();
        auto sink = std::make_shared<push_sink_2>(
            worker->io(),
            push_options{.sink = {.who = {.listener = listener, .id = "user", .stream = "cam1"}},
                         .fec = {.enabled = true, .overhead = 20}});
        {
            const std::jthread reader([&](const std::stop_token& stop) {
                for (; !stop.stop_requested(); std::this_thread::yield()) read_everything(*sink);
            });
            const std::jthread sender([&](const std::stop_token& stop) {
                for (std::uint32_t sequence = 0; !stop.stop_requested(); std::this_thread::sleep_for(100us))
                    if (sink->send_data(source_packet(unit), {}, {sequence, sequence})) ++sequence;
            });
            ASSERT_TRUE(
                sink->start({.network = std::make_shared<UDPNetworkSingle>(worker->io(), nullptr),
                             .server_host = "127.0.0.1",
                             .server_port = server.port(),
                             .timing = {.max_latency = 1000},
                             .stream = {.params = {.packet_rate = 10'000}},
                             .encoder = {.max_bitrate = 50'000'000, .setter = [](std::uint32_t, bool) {}}}));

            const int stage = round % 4;
            if (stage >= 1) {
                ASSERT_TRUE(wait_until([&] { return listener->ready == 1; }));
                server.request({0, 1, 2});
                ASSERT_TRUE(server.wait_until([](const rig::recording& r) {
                    return r.session().reports_answered >= 3 && r.session().traffic.media >= 10;
                }));
            }
            if (stage >= 2) {
                const std::size_t sessions = server.recorded().sessions.size();
                server.send(rig::make_disconnect(rig::disconnect_reason::p2p_abort));
                ASSERT_TRUE(stage == 2 || server.wait_for_sessions(sessions + 1));
            }
            sink->disconnect(status_code::stopped);
            sink->stop();
        }
        EXPECT_EQ(sink->state(), sink_state::idle);
        const std::weak_ptr<push_sink_2> remains = std::exchange(sink, nullptr);
        ASSERT_TRUE(wait_until([&] { return remains.expired(); }));
    }
    worker->stop();
}

}  // namespace
}  // namespace vemo::test
