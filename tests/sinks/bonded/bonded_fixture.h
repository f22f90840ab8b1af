// Bonded links against the rig's receiver. The test's thread is their worker, and their clock is frozen.
#pragma once

#include "core/common/udp/udp_network.h"
#include "sinks/bonded/link_config.h"
#include "sinks/push/push_options.h"
#include "sinks/sink_test_tools.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"
#include "support/wait.h"

#include <gmock/gmock.h>

namespace vemo::test {

// Members are built in declaration order and destroyed in reverse, so `clock`, `log` and `io`
// outlive the server, the path and whatever a derived fixture adds.
class bonded_fixture : public ::testing::Test {
protected:
    /// A link from 127.0.0.`host`, named after that number.
    link_config link_from(int host, std::uint32_t max_bitrate = 0)
    {
        // Traffic goes to the lossy path's port rather than straight to the server, so a test can
        // cut or drop a single link. The path's filters tell links apart by this sender address:
        // host 3 sends from 127.0.0.3.
        return {.target = {.server_host = "127.0.0.1",
                           .server_port = path.port(),
                           .local_nic = "127.0.0." + std::to_string(host),
                           .max_bitrate = max_bitrate,
                           .label = std::to_string(host)},
                .network = std::make_shared<UDPNetwork>(io, UDPNetwork::options{})};
    }

    push_options options() const
    {
        return {.sink = {.who = {.listener = listener, .id = "user", .stream = "cam1"}},
                .fec = {.enabled = true, .overhead = 20},
                .autodtls = false};
    }

    void advance(std::chrono::milliseconds time)
    {
        // The clock moves before the handlers run, so a timer that falls due within this step
        // fires in this same poll. A poll that runs out of work leaves the context stopped, and
        // without restart() the next one would return at once.
        clock.advance(time);
        io.restart();
        io.poll();
    }

    template <class Condition>
    [[nodiscard]] bool poll_until(Condition condition)
    {
        // No time passes while polling, so a condition that hangs on a timer needs an advance()
        // first.
        return wait_until([&] { return advance(0ms), condition(); });
    }

    manual_clock clock;
    log_capture log;
    io_context io;
    rig::receiver server{{.report_interval = 0s}};
    rig::lossy_link path{server.local()};
    const std::shared_ptr<noting_listener> listener = std::make_shared<noting_listener>();
    const push_start_options settings{.timing = {.max_latency = 1000},
                                      .stream = {.params = {.max_bitrate = 8'000'000, .packet_rate = 900}}};
};

}  // namespace vemo::test
