#include "core/common/runtime/scope_exit.h"
#include "sinks/push/push_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <ranges>

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::Pair;

struct push_rate : push_fixture {
    void control_the_encoder()
    {
        settings.encoder = {
            .max_bitrate = 5'000'000,
            .min_bitrate = 500'000,
            .step_time = 10,
            .setter = [this](std::uint32_t bitrate, bool force) { targets.emplace_back(bitrate, force); }};
    }

    /// One second of traffic, and a report about it that is like `figures` in everything but its progress.
    void report_a_second(rig::report figures)
    {
        for (int i = 0; i < 100; ++i, clock.advance(10ms)) send();
        const auto newest = std::ranges::find_if(network->sent | std::views::reverse, [](const auto& sent) {
            return rig::is_media(rig::type_of(sent.second));
        });
        figures.flow = newest->second[10] & 7;
        figures.received = next_sequence;
        figures.receive_time = 900u * next_sequence;
        figures.bitrate = 1'052'800;
        figures.packet_rate = 100;
        ask(server, figures.encode());
    }

    std::ptrdiff_t take_fec_count()
    {
        return std::ranges::count_if(std::exchange(network->sent, {}),
                                     [](const auto& sent) { return rig::is_fec(rig::type_of(sent.second)); });
    }

    void reconnect()
    {
        server.send(rig::make_disconnect(rig::disconnect_reason::p2p_abort));
        ASSERT_TRUE(poll_until([&] { return sink->state() == sink_state::connecting; }));
        ASSERT_TRUE(settle([&] { return sink->state() == sink_state::connected; }));
    }

    std::uint64_t limit() const { return sink->get_limiter_info().value().bitrate_limit; }

    std::vector<std::pair<std::uint32_t, bool>> targets;
};

TEST_F(push_rate, a_limiter_exists_only_where_something_follows_it)
{
    const struct {
        bool encoder, adaptive, arq, limited;
    } cases[] = {{false, false, true, false},
                 {false, true, true, true},
                 {false, true, false, false},
                 {true, false, false, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(&test - cases);
        if (test.encoder) control_the_encoder();
        options.fec = {.enabled = true, .adaptive = test.adaptive, .overhead = 20};
        options.arq_enabled = test.arq;
        start();
        EXPECT_EQ(sink->get_limiter_info().has_value(), test.limited);
        EXPECT_EQ(sink->get_fec_config().adaptive, test.adaptive && test.arq);
    }
}

TEST_F(push_rate, changing_the_fec_makes_or_drops_the_limiter)
{
    ASSERT_EQ(connect(), status_code::none);
    sink->set_fec_config({.enabled = true, .adaptive = true, .overhead = 20});
    EXPECT_EQ(limit(), 913u * 10528);

    // The stream id is the long one, so the flow id needs a byte in the source header.
    ASSERT_TRUE(send());
    EXPECT_EQ(bytes_from(network->sent.back().second, 12), joined({from_hex("05 00"), unit}));

    sink->set_fec_config({});
    EXPECT_FALSE(sink->get_limiter_info());
}

TEST_F(push_rate, the_encoder_gets_the_limit_without_the_share_of_fixed_fec)
{
    control_the_encoder();
    options.fec = {.enabled = true, .overhead = 25};
    ASSERT_EQ(connect(), status_code::none);
    advance(4500ms);
    EXPECT_EQ(limit(), 3'750'000u);
    EXPECT_THAT(targets, ElementsAre(Pair(4'000'000, true), Pair(3'000'000, false)));

    report_a_second({.dropped = 30, .lost = 10});
    EXPECT_LT(limit(), 3'750'000u);
    EXPECT_THAT(targets.back(), Pair(limit() * 100 / 125, true));
}

TEST_F(push_rate, a_new_limiter_starts_from_the_last_reported_limit_and_not_from_a_decayed_one)
{
    control_the_encoder();
    ASSERT_EQ(connect(), status_code::none);
    report_a_second({.dropped = 30, .lost = 10});
    const std::uint64_t reported = limit();
    ASSERT_LT(reported, 5'000'000u);
    advance(5s);
    ASSERT_LT(limit(), reported);

    reconnect();
    EXPECT_EQ(limit(), reported);
}

TEST_F(push_rate, the_servers_cap_is_answered_and_applied)
{
    control_the_encoder();
    ASSERT_EQ(connect(), status_code::none);
    const auto cap = [&](std::uint64_t bitrate) {
        const auto answer =
            ask(server, rig::make_message(rig::message_id::max_limit, rig::writer().u64(bitrate)));
        EXPECT_EQ(answer.data, rig::make_reply(rig::message_id::max_limit));
    };
    cap((std::uint64_t{1} << 32) + 1);
    advance(4500ms);
    EXPECT_EQ(limit(), 3'750'000u);
    cap(1'000'000);
    advance(2s);
    EXPECT_EQ(targets.back().first, 1'000'000u);
}

TEST_F(push_rate, adaptive_fec_stops_when_the_jitter_is_hopeless)
{
    options.fec = {.enabled = true, .adaptive = true, .overhead = 50, .block_ms = 100};
    ASSERT_EQ(connect(), status_code::none);
    report_a_second({});
    take_fec_count();
    report_a_second({.jitter_ms = 2000});
    EXPECT_GT(take_fec_count(), 10);

    report_a_second({.jitter_ms = 2000});
    take_fec_count();
    report_a_second({.jitter_ms = 2000});
    EXPECT_EQ(take_fec_count(), 0);
}

TEST_F(push_rate, a_policy_is_loaded_once_the_server_has_made_the_fec_adaptive_and_the_session_restarts)
{
    const temp_dir directory;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    const scope_exit go_back([&] { std::filesystem::current_path(before); });
    std::filesystem::create_directory("policy_a");
    for (const char* file : {"policy_cam1.json", "policy.json", "outside.json"})
        std::filesystem::copy_file(VEMO_EXAMPLES_DIR "/policy.json", file);
    directory.write("policy_broken.json", "{");

    control_the_encoder();
    edit_replies([](rig::connect_reply& reply) { reply.fec = {true, true, 20}; });
    for (const std::string stream : {"cam1", "broken", "a/../outside"}) {
        SCOPED_TRACE(stream);
        const log_capture log(log_level::info);
        options.sink.who.stream = stream;
        ASSERT_EQ(connect(), status_code::none);
        EXPECT_FALSE(log.contains("policy file"));

        reconnect();
        EXPECT_EQ(log.contains("stream specific policy file loaded successfully"), stream == "cam1");
        EXPECT_EQ(log.contains("default policy file loaded successfully"), stream != "cam1");

        report_a_second({.dropped = 30, .lost = 10});
        EXPECT_THAT(targets.back(), Pair(limit(), true));
        EXPECT_LT(limit(), 5'000'000u);
    }
}

}  // namespace
}  // namespace vemo::test
