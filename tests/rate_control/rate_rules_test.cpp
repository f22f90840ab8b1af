/*
 * Checks how reports turn into a new limit, first for live streams, whose bitrate and FEC overhead
 * move together, then for uploads, which are limited in packets per second. Most bitrate tests
 * dictate the congestion to pin down the thresholds, and the rest let it follow from loss and
 * delay. The last test checks that a limiter made later can start from the limit another one
 * reached for the same destination.
 */
#include <gtest/gtest.h>

#include "limiter_rig.h"

namespace vemo::test {
namespace {

/// The test dictates the congestion.
limiter::options dictated_options()
{
    return tweaked(live_options(), [](auto& o) { o.external_congestion = true; });
}

TEST(bitrate_rule, first_step)
{
    // From 8 Mbit/s and 20 % overhead, unless the row says otherwise.
    const struct {
        const char* name;
        news what;
        // Congestion up to 7 raises the rate by 2 %, 8 to 54 holds it, and from 55 it falls, by 2
        // % at 55, 10 % at 83 and 15 % at 100. Loss can lower it below that threshold: a loss term
        // of 60 takes 6 %. When 9 Mbit/s arrive, the result is midway between that and the usual
        // 8,160,000. The least up step is 15,000, as 2 % of 200,000 would be just 4,000.
        std::uint64_t bitrate;
        int overhead;
        tweak change = nullptr;
    } rows[] = {
        {"calm", {.external = {7}}, 8'160'000, 22},
        {"least hold", {.external = {8}}, 8'000'000, 20},
        {"most hold", {.external = {54}}, 8'000'000, 20},
        {"least drop", {.external = {55}}, 7'840'000, 15},
        {"most drop", {.external = {100}}, 6'800'000, 15},
        {"heavy loss needs no threshold", {.external = {35, 0, 0, 60}}, 7'520'000, 15},
        {"small overhead", {.external = {83}}, 7'200'000, 2, [](auto& o) { o.overhead = 3; }},
        {"large overhead", {.external = {83}}, 7'200'000, 90, [](auto& o) { o.overhead = 100; }},
        {"overdriven", {.bitrate = 4'000'000, .external = {56}}, 4'000'000, 15},
        {"overdriven with loss", {.bitrate = 4'000'000, .external = {56, 0, 0, 1}}, 3'600'000, 15},
        {"nothing arrives", {.bitrate = 0}, 150'000, 15},
        {"low-rate floor", {.bitrate = 0}, 10'000, 15, [](auto& o) { o.low_rate = true; }},
        {"minimum", {.bitrate = 0}, 1'000'000, 15, [](auto& o) { o.min_bitrate = 1'000'000; }},
        {"fast link, down",
         {.bitrate = 300'000'000, .external = {100}},
         340'000'000,
         15,
         [](auto& o) { o.initial_bitrate = o.max_bitrate = 400'000'000; }},
        {"fast link, up",
         {},
         102'000'000,
         22,
         [](auto& o) { o.max_bitrate = 2 * (o.initial_bitrate = 100'000'000); }},
        {"limit not used", {.send_bitrate = 6'700'000}, 8'000'000, 22},
        {"irregular source", {.send_bitrate = 6'700'000}, 8'160'000, 22, [](auto& o) { o.irregular = true; }},
        {"more arrives than the limit", {.send_bitrate = 10'000'000, .bitrate = 9'000'000}, 8'580'000, 22},
        {"least up step",
         {},
         215'000,
         22,
         [](auto& o) { o.max_bitrate = 10 * (o.initial_bitrate = 200'000); }},
        {"a twentieth of the maximum", {}, 1'000'000, 22, [](auto& o) { o.initial_bitrate = 200'000; }},
        {"capped", {}, 8'100'000, 22, [](auto& o) { o.current_max_bitrate = 8'100'000; }},
    };
    for (const auto& row : rows) {
        limiter_rig rig(tweaked(dictated_options(), row.change));
        rig.report(row.what);
        EXPECT_EQ(rig.bitrate, row.bitrate) << row.name;
        EXPECT_EQ(rig.overhead, row.overhead) << row.name;
        // Adding half the divisor rounds to the nearest whole packet: 8,160,000 / 10,632 is 767.49
        // and gives 767.
        EXPECT_EQ(rig.limits.get_limit(), (row.bitrate + 5316) / 10'632) << row.name;
    }
}

// Each percentage applies to the limit just before its report, with fractions of a bit cut off; 0
// expects no change.
void expect_up_steps(limiter_rig& rig, const news& what, std::initializer_list<int> percents)
{
    for (const int percent : percents) {
        const std::uint64_t before = rig.limits.get_bitrate_limit();
        rig.report(what);
        EXPECT_EQ(rig.bitrate, before * (100 + percent) / 100) << "report " << rig.updates;
    }
}

TEST(bitrate_rule, up_steps_grow_until_congestion_starts_them_over)
{
    limiter_rig rig(dictated_options());
    // Three seconds between reports leave room for a step every time. The step stops growing at 5
    // %, and a single congested report brings it back to 2 %.
    expect_up_steps(rig, {.ms = 3000}, {2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 5});
    rig.report({.external = {55}});
    expect_up_steps(rig, {.ms = 3000}, {2});
}

TEST(bitrate_rule, up_steps_are_two_seconds_apart_unless_loss_is_tolerated)
{
    {
        limiter_rig rig(live_options());
        // The zeros are calm reports that come too soon after the last step.
        expect_up_steps(rig, {}, {2, 0, 0, 3, 0, 0, 3});
    }
    limiter_rig rig(tweaked(live_options(), [](auto& o) { o.loss_tolerant = true; }));
    expect_up_steps(rig, {}, {2, 2, 3});
}

TEST(bitrate_rule, creeps_past_the_best_rate_of_the_last_120_reports)
{
    limiter_rig rig(dictated_options());
    // Congestion of 10 lies in the range that holds the limit, so the history fills up at 8
    // Mbit/s. Going beyond it then takes 1 % steps instead of 2 %.
    for (int i = 0; i < 120; ++i) rig.report({.external = {10}});
    expect_up_steps(rig, {.ms = 3000}, {1, 1});
}

TEST(bitrate_rule, lasting_mild_congestion_lowers_the_rate_every_21st_report)
{
    limiter_rig rig(dictated_options());
    for (const std::uint64_t expected : {7'680'000, 7'372'800}) {
        for (int i = 0; i < 20; ++i) expect_up_steps(rig, {.external = {30}}, {0});
        // The 21st report takes 4 %, and the count starts again: 8,000,000 becomes 7,680,000, then
        // 7,372,800.
        rig.report({.external = {30}});
        EXPECT_EQ(rig.bitrate, expected);
    }
}

TEST(bitrate_rule, sharp_drop_grows_with_loss_and_delay_but_never_wraps)
{
    const struct {
        news what;
        // 5 % and 22 % together leave 73 % of 8,000,000, which is 5,840,000. The last row adds up
        // to 113 %; an unsigned subtraction would wrap to a huge rate, so the result has to stop
        // at the floor.
        std::uint64_t bitrate;
    } rows[] = {
        {{.packets = 799, .dropped = 201, .rtt = 220}, 5'840'000},  // 5 % and 22 % more
        {{.packets = 899, .dropped = 101, .rtt = 200}, 6'880'000},  // 2 % and 12 % more
        {{.packets = 9, .dropped = 991, .rtt = 2000}, 150'000},     // 12 % and 101 % more
    };
    for (const auto& row : rows) {
        limiter_rig rig(tweaked(live_options(), [](auto& o) {
            o.loss_tolerant = true;
            // Keeps the 20 calm reports from raising the limit, so the drop is taken from 8
            // Mbit/s.
            o.max_bitrate = o.initial_bitrate;
        }));
        for (int i = 0; i < 20; ++i) rig.report();
        rig.report(row.what);
        EXPECT_EQ(rig.bitrate, row.bitrate);
    }
}

TEST(bitrate_rule, obeys_the_receivers_cap_and_the_listeners_overhead)
{
    limiter_rig rig(live_options());
    rig.max_overhead = 10;
    rig.limits.update_config(false, 5'000'000);
    rig.report({.ms = 3000});
    EXPECT_EQ(rig.bitrate, 5'000'000u);

    rig.max_overhead = 1000;
    // A cap of 0 lifts the cap. Overhead goes on from the 10 that the listener allowed, not from
    // the 22 the limiter had asked for, and so reaches 12.
    rig.limits.update_config(false, 0);
    rig.report({.ms = 3000});
    EXPECT_EQ(rig.bitrate, 5'100'000u);
    EXPECT_EQ(rig.overhead, 12);
}

TEST(packet_rate_rule, probes_upwards_and_falls_back_on_delay)
{
    const struct {
        const char* name;
        news what;
        // A rise waits until the previous one shows in the arriving rate. Delay counts from 1800
        // ms, so 1799 still allows a rise, but a resend at 1000 ms is enough for a fall, to 90 %
        // of what arrives: 800 gives 720. After a fall the next two reports change nothing,
        // however bad they are.
        std::uint32_t limit;
    } reports[] = {
        {"up", {.sent_packets = 1000, .packet_rate = 1000}, 1017},
        {"the step has not shown yet", {.sent_packets = 1017, .packet_rate = 1004}, 1017},
        {"up, allowing for 6 % drops", {.sent_packets = 1100, .packet_rate = 1010}, 1099},
        {"delay", {.packet_rate = 900, .rtt = 1800}, 900},
        {"held despite delay", {.packet_rate = 500, .rtt = 1800}, 900},
        {"held despite calm", {.packet_rate = 900}, 900},
        {"up again", {.sent_packets = 900, .packet_rate = 900, .rtt = 1799}, 915},
        {"less delay, with resends", {.packet_rate = 800, .resent = 1, .rtt = 1000}, 720},
        {"held", {}, 720},
        {"held", {}, 720},
        {"rising jitter", {.packet_rate = 600, .jitter_ratio = 102}, 600},
    };
    // One rig runs through the whole list, so a row depends on the limit and the waiting time left
    // by the rows before it.
    limiter_rig rig(upload_options(1000));
    for (const auto& step : reports) {
        rig.report(step.what);
        EXPECT_EQ(rig.limits.get_limit(), step.limit) << step.name;
        EXPECT_EQ(rig.limits.get_packet_rates().measured, std::uint32_t(step.what.sent_packets)) << step.name;
    }
}

TEST(packet_rate_rule, stays_between_one_packet_and_the_maximum)
{
    limiter_rig rig(tweaked(upload_options(1000), [](auto& o) { o.max_packet_rate = 1010; }));
    rig.report({.packet_rate = 0xffff'ffff});
    EXPECT_EQ(rig.limits.get_limit(), 1010u);
    // Nothing arrives, but a limit of 0 would let nothing out either, so it stops at 1.
    rig.report({.packet_rate = 0, .rtt = 2000});
    EXPECT_EQ(rig.limits.get_limit(), 1u);
}

TEST(packet_rate_rule, decay_takes_a_tenth_and_lets_the_next_report_go_up)
{
    const struct {
        // A tenth of 2 is less than a packet, so that limit stays. The next limit is built on the
        // 50 packets that arrive: it lies above those, but for 900 far below the decayed limit.
        // The second addend equals a twelfth of the decayed limit, rounded.
        std::uint32_t start, decayed, next;
    } rows[] = {{2, 2, 53}, {100, 90, 85 + 8}, {1000, 900, 85 + 75}};
    for (const auto& row : rows) {
        limiter_rig rig(upload_options(row.start));
        rig.limits.decay_limit();
        EXPECT_EQ(rig.limits.get_limit(), row.decayed);
        rig.report({.sent_packets = 50, .packet_rate = 50});
        EXPECT_EQ(rig.limits.get_limit(), row.next);
    }
}

TEST(limit_cache, the_next_upload_starts_where_the_last_one_ended)
{
    limiter::options options = upload_options(1000);
    options.destination = boost::asio::ip::make_address("127.0.0.9");
    limiter_rig rig(options);
    options.use_cache = true;
    // Builds a new limiter and reads its limit before any report, so the result shows just what
    // the cache contributed.
    const auto next_start = [&](tweak change = nullptr) {
        return limiter(tweaked(options, change)).get_limit();
    };

    rig.report({.sent_packets = 1000, .packet_rate = 1000});
    EXPECT_EQ(next_start(), 1017u);
    EXPECT_EQ(next_start([](auto& o) { o.max_packet_rate = 1010; }), 1010u);
    EXPECT_EQ(next_start([](auto& o) { o.use_cache = false; }), 1000u);
    EXPECT_EQ(next_start([](auto& o) { o.live = true; }), 1000u);
    EXPECT_EQ(next_start([](auto& o) { o.destination = boost::asio::ip::make_address("::1"); }), 1000u);

    // This rate holds the upload back, so the calm report after it must leave the stored 1017
    // alone.
    rig.limits.set_rate(5000);
    rig.report({.sent_packets = 1017, .packet_rate = 1017});
    EXPECT_EQ(next_start(), 1017u) << "a throttled upload says nothing about the path";
    rig.report({.packet_rate = 400, .rtt = 2000});
    EXPECT_EQ(next_start(), 400u) << "unless it is congested all the same";
}

}  // namespace
}  // namespace vemo::test
