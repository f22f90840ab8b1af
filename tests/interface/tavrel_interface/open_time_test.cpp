// How long an open waits for servers that never answer. The library's clock moves only as the test moves it,
// so that ten seconds of waiting take one.

#include <gtest/gtest.h>
#include <vemo.h>

#include <deque>
#include <future>
#include <optional>

#include "support/manual_clock.h"
#include "support/rig/receiver.h"

namespace vemo::test {
namespace {

using std::chrono::milliseconds;

/// Servers that take every datagram and answer none.
class silent_servers {
public:
    explicit silent_servers(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const rig::receiver& server = m_receivers.emplace_back(rig::receiver_options{.silent = true});
            m_names.push_back(server.local().address.c_str());
            m_name_lengths.push_back(static_cast<std::int32_t>(server.local().address.size()));
            m_ports.push_back(server.port());
        }
        vemo_prepare_configuration(&config, nullptr, nullptr);
        config.sz_stream_id = "cam1";
        config.stream_id_len = 4;
        config.sz_hosts = m_names.data();
        config.host_lens = m_name_lengths.data();
        config.ports = m_ports.data();
        config.num_hosts = static_cast<std::int32_t>(count);
        config.auto_reconnect = 0;
    }

    /// How many of them have heard from the library.
    std::size_t reached() const
    {
        return static_cast<std::size_t>(std::ranges::count_if(
            m_receivers, [](const rig::receiver& server) { return datagrams_at(server) > 0; }));
    }

    /// How many datagrams they have received in all.
    std::size_t datagrams() const
    {
        std::size_t sum = 0;
        for (const rig::receiver& server : m_receivers) sum += datagrams_at(server);
        return sum;
    }

    vemo_stream_config config{};

private:
    static std::size_t datagrams_at(const rig::receiver& server)
    {
        return server.inspect([](const rig::recording& seen) { return seen.datagrams.size(); });
    }

    std::deque<rig::receiver> m_receivers;
    std::vector<const char*> m_names;
    std::vector<std::int32_t> m_name_lengths;
    std::vector<std::uint16_t> m_ports;
};

struct open_time : testing::Test {
    /// Runs `open` on a thread of its own and gives its result, with the time on the library's clock from the
    /// first datagram to a server until the end.
    ///
    /// While a server is waited for, the library sends it a datagram at least every 150 ms, and the clock
    /// moves on in steps of 10 ms. Once 200 ms have passed without one, it stands still until the next: so
    /// neither the preparation of a try nor a stream's thread that falls behind counts as waiting.
    template <class Open>
    std::pair<vemo_result, milliseconds> time(const silent_servers& servers, Open open)
    {
        std::future<vemo_result> opening = std::async(std::launch::async, open);
        std::optional<clock::time_point> start;
        std::size_t datagrams = 0;
        clock::time_point last_datagram;
        while (opening.wait_for(1ms) != std::future_status::ready) {
            if (const std::size_t now_seen = servers.datagrams(); now_seen > datagrams) {
                datagrams = now_seen;
                last_datagram = clock::now();
                if (!start) start = last_datagram;
            }
            if (start && clock::now() - last_datagram < quiet_limit) library_time.advance(step);
        }
        const vemo_result result = opening.get();
        return {result, std::chrono::floor<milliseconds>(clock::now() - start.value_or(clock::now()))};
    }

    /// How much later than the library's own timers the end may come: the last 200 ms, a step, and the
    /// steps that pass while a busy machine keeps the stream's event loop from looking at its timers (under
    /// a sanitizer, with other tests beside it, a third of a second has been seen).
    static constexpr milliseconds slack{700};
    static constexpr milliseconds step{10};
    static constexpr milliseconds quiet_limit{200};
    manual_clock library_time;
};

TEST_F(open_time, a_server_that_does_not_answer_costs_its_time_out_but_at_least_4_5_and_at_most_10_s)
{
    const struct {
        std::int32_t protocol;
        std::int32_t timeout_ms;
        milliseconds takes;
    } cases[] = {
        // The first look at the silence comes 4.5 s after the start, and the next ones every second,
        // or just after the time-out when that is further off.
        {VEMO_PROTOCOL_UDP, 2000, 4500ms},
        {VEMO_PROTOCOL_UDP, 4000, 4500ms},
        {VEMO_PROTOCOL_UDP, 5000, 5500ms},
        {VEMO_PROTOCOL_UDP, 6000, 6100ms},
        // The first request, the key exchange, is given up after 10 s.
        {VEMO_PROTOCOL_UDP, 0, 10'000ms},
        {VEMO_PROTOCOL_UDP, 12'000, 10'000ms},
        // Without a key exchange the first request is the connect request, which waits for the time-out.
        {VEMO_PROTOCOL_UDP_DIRECT, 0, 10'000ms},
        {VEMO_PROTOCOL_UDP_DIRECT, 12'000, 12'000ms},
    };
    for (const auto& [protocol, timeout_ms, takes] : cases) {
        silent_servers server(1);
        server.config.protocol = protocol;
        server.config.timeout = timeout_ms;
        stream_handle* handle = nullptr;
        const auto [result, took] =
            time(server, [&] { return vemo_open_stream(nullptr, &handle, server.config); });
        EXPECT_EQ(result, VEMO_ERROR_TIMEOUT) << protocol << " " << timeout_ms;
        EXPECT_GE(took, takes - step) << protocol << " " << timeout_ms;
        EXPECT_LE(took, takes + slack) << protocol << " " << timeout_ms;
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(open_time, each_server_costs_the_same_again)
{
    silent_servers servers(2);
    servers.config.timeout = 2000;
    stream_handle* handle = nullptr;
    const auto [result, took] =
        time(servers, [&] { return vemo_open_stream(nullptr, &handle, servers.config); });
    EXPECT_EQ(result, VEMO_ERROR_TIMEOUT);
    EXPECT_GE(took, 2 * 4500ms - step);
    EXPECT_LE(took, 2 * (4500ms + slack));
    EXPECT_EQ(servers.reached(), 2u);
}

TEST_F(open_time, an_asynchronous_open_calls_back_after_as_long)
{
    std::promise<vemo_result> seen;
    const auto note = [](std::int32_t, vemo_result error, void*, void* user) {
        static_cast<std::promise<vemo_result>*>(user)->set_value(error);
    };
    silent_servers server(1);
    server.config.timeout = 2000;
    stream_handle* handle = nullptr;
    ASSERT_EQ(vemo_open_stream_async(note, &seen, nullptr, &handle, server.config), VEMO_OK);

    std::future<vemo_result> reported = seen.get_future();
    const auto [result, took] = time(server, [&] { return reported.get(); });
    EXPECT_EQ(result, VEMO_ERROR_TIMEOUT);
    EXPECT_GE(took, 4500ms - step);
    EXPECT_LE(took, 4500ms + slack);
    vemo_close_stream(handle);
}

}  // namespace
}  // namespace vemo::test
