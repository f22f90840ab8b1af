/*
 * Moves a limiter through time with a manual clock and checks how many packets it lets out and how
 * it judges reports from the receiver. The first tests spend budget that advancing the clock has
 * earned; the later ones feed reports and read back congestion terms, flow id, update count and
 * bitrate. Reports build on the counters, baseline and flow id that earlier calls left behind, so
 * the order of calls within a test matters, and the tables take a new rig per row.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "limiter_rig.h"
#include "support/log_capture.h"

namespace vemo::test {
namespace {

constexpr limiter::packet media{.bytes = 1000};

TEST(limiter, byte_budget_grows_with_time_and_heavy_packets_yield)
{
    limiter_rig rig(live_options());
    EXPECT_EQ(rig.drain(media), 1) << "only the very first packet needs no budget";

    rig.clock.advance(10ms);  // 10,000 bytes
    // The counts fit a second argument that acts as a weight: a packet must find room for its size
    // times the weight but spends just its size. FEC needs 10,000 bytes and fits once; ARQ needs
    // 2,000 and fits eight times, from 9,000 bytes left down to 1,000, which go to the media
    // packet.
    EXPECT_EQ(rig.drain({.bytes = 1000, .fec = true}, 10), 1);
    EXPECT_EQ(rig.drain({.bytes = 1000, .arq = true}, 2), 8);
    EXPECT_EQ(rig.drain(media), 1);

    rig.limits.uncount_sent(media);
    EXPECT_EQ(rig.drain(media), 1);

    rig.clock.advance(2ms);
    rig.limits.count_sent(media);
    EXPECT_EQ(rig.drain(media), 1);
}

TEST(limiter, budget_does_not_wrap_in_a_long_window)
{
    limiter_rig rig(live_options());
    // 4,000,000,000 bytes are spent and 5,000,000,000 earned. In 32 bits the earnings would wrap
    // to 705,032,704 and nothing would get out. The true remainder has room for a million packets,
    // so 1000 is where drain stops.
    for (int i = 0; i < 4; ++i) rig.limits.count_sent({.bytes = 1'000'000'000});
    rig.clock.advance(5000s);
    EXPECT_EQ(rig.drain(media), 1000);
}

TEST(limiter, never_refuses_a_stream_whose_encoder_does_not_follow)
{
    limiter_rig rig(tweaked(live_options(), [](auto& o) { o.encoder_driven = false; }));
    EXPECT_EQ(rig.drain(media, 10), 1000);
}

TEST(limiter, rate_factor_scales_the_packet_budget)
{
    limiter_rig rig(upload_options(1000));
    const auto granted_in_100ms = [&] {
        rig.clock.advance(100ms);
        return rig.drain(media);
    };
    EXPECT_EQ(granted_in_100ms(), 100);
    rig.limits.set_rate(500);
    EXPECT_EQ(granted_in_100ms(), 10);
    rig.limits.set_rate_fraction(0.5f);
    EXPECT_EQ(granted_in_100ms(), 50);
    rig.limits.reduce_rate();
    EXPECT_EQ(granted_in_100ms(), 45);
    // NAN leaves the factor as it was, while numbers out of range are clamped: -3 gives a tenth of
    // the budget and 1e30 the whole.
    rig.limits.set_rate_fraction(NAN);
    EXPECT_EQ(granted_in_100ms(), 45);
    rig.limits.set_rate_fraction(-3);
    EXPECT_EQ(granted_in_100ms(), 10);
    rig.limits.set_rate_fraction(1e30f);
    EXPECT_EQ(granted_in_100ms(), 100);

    // The time passes before the call here, unlike in granted_in_100ms, so restarting the window
    // would throw these 100 packets away.
    rig.clock.advance(100ms);
    rig.limits.set_rate(20'000);
    EXPECT_EQ(rig.drain(media), 100) << "an unchanged rate keeps the window and its budget";
}

TEST(limiter, measures_congestion)
{
    const tweak tolerant = [](auto& o) { o.loss_tolerant = true; };
    // The baseline is 50 ms, so delay counts from 90 ms and is complete at 550 ms.
    const struct {
        const char* name;
        news what;
        // In order: the total, the jitter_ratio term, the delay term and the loss term. Average
        // jitter counts twice towards delay: 220 + 2 x 50 = 320, and (320 - 90) / (550 - 90) is 50
        // %. With light_jitter it counts once, and 270 gives 39 %.
        congestion_report expected;
        tweak change = nullptr;
    } rows[] = {
        {"1 % loss", {.packets = 199, .dropped = 3}, {0, 0, 0, 0}},
        {"10 % loss", {.packets = 899, .dropped = 101}, {16, 0, 0, 28}},
        {"FEC is not expected", {.packets = 1399, .dropped = 101, .fec_packets = 500}, {16, 0, 0, 28}},
        {"20 % loss", {.packets = 799, .dropped = 201}, {35, 0, 0, 60}},
        {"20 % loss, tolerant", {.packets = 799, .dropped = 201}, {29, 0, 0, 50}, tolerant},
        {"loss beyond 32 bits", {.packets = 70'000, .dropped = 40'000}, {58, 0, 0, 100}, tolerant},
        {"unrepaired", {.lost = 1}, {58, 0, 0, 100}},
        {"unrepaired, few packets", {.packet_rate = 8, .lost = 1}, {71, 0, 0, 100}},
        {"unrepaired, tolerant", {.lost = 1}, {0, 0, 0, 0}, tolerant},
        {"almost dropped", {.almost_dropped = 1}, {35, 0, 0, 60}},
        {"delay", {.rtt = 220, .average_jitter = 50}, {29, 0, 50, 0}},
        {"light jitter",
         {.rtt = 220, .average_jitter = 50, .jitter_ratio = 390},
         {28, 0, 39, 0},
         [](auto& o) { o.light_jitter = true; }},
        {"hopeless jitter", {.jitter = 2000}, {58, 0, 100, 0}},
        {"absurd jitter", {.average_jitter = 0xffff'ffff}, {58, 0, 100, 0}},
        {"rising jitter", {.jitter_ratio = 390}, {29, 50, 0, 0}},
        {"rising jitter, no encoder",
         {.jitter_ratio = 390},
         {25, 43, 0, 0},
         [](auto& o) { o.encoder_driven = false; }},
        {"rising jitter, irregular",
         {.packet_rate = 24, .jitter_ratio = 390},
         {},
         [](auto& o) { o.irregular = true; }},
    };
    for (const auto& row : rows) {
        limiter_rig rig(tweaked(live_options(), row.change));
        rig.report();
        EXPECT_EQ(rig.report(row.what), row.expected) << row.name;
        EXPECT_EQ(rig.had_drops, row.what.lost > 0) << row.name;
    }
}

TEST(limiter, baseline_follows_a_longer_path_and_is_forgotten_by_reset)
{
    limiter_rig rig(live_options());
    rig.report({.rtt = 50});
    // With the 50 ms sample these make 29. The next is the thirtieth, and from then on 320 ms is
    // the normal delay.
    for (int i = 0; i < 28; ++i) EXPECT_EQ(rig.report({.rtt = 320}).rtt_term, 50);
    EXPECT_EQ(rig.report({.rtt = 320}).rtt_term, 0) << "a full window ignores its one best sample";

    EXPECT_GT(rig.report({.rtt = 600}).rtt_term, 0);
    rig.limits.reset();
    EXPECT_EQ(rig.report({.rtt = 600}).rtt_term, 0);
}

TEST(limiter, acts_only_on_reports_about_the_current_limit)
{
    // After one decision the flow id is 1.
    const struct {
        const char* name;
        // Flow 255 marks a report without a flow id; elapsed time decides instead, and 1560 ms is
        // still too early.
        news what;
        bool decides;
    } rows[] = {
        {"current", {.flow = 1}, true},
        {"old flow", {.flow = 0}, false},
        {"old flow, forced", {.flow = 0, .force = true}, true},
        {"old flow because nothing arrives", {.flow = 0, .packets = 0}, true},
        {"repeated", {.ms = 0, .flow = 1}, false},
        {"no flow, too early", {.ms = 1560, .flow = 255, .jitter = 10}, false},
        {"no flow, settled", {.ms = 1561, .flow = 255, .jitter = 10}, true},
    };
    for (const auto& row : rows) {
        limiter_rig rig(live_options());
        rig.report();
        rig.report(row.what);
        EXPECT_EQ(rig.updates, 1 + row.decides) << row.name;
        EXPECT_EQ(rig.limits.expected_flow(), 1 + row.decides) << row.name;
    }
}

TEST(limiter, skips_reports_within_the_update_interval_and_wraps_the_flow_id)
{
    limiter_rig rig(tweaked(live_options(), [](auto& o) { o.min_update_interval_ms = 1500; }));
    for (int i = 1; i <= 20; ++i) {
        rig.report();
        EXPECT_EQ(rig.updates, i / 2);
        // The id runs from 0 to 7, so the eighth update, at report 16, brings it back to 0.
        EXPECT_EQ(rig.limits.expected_flow(), i / 2 % 8);
    }
}

TEST(limiter, silence_lowers_only_a_stream_that_is_sending)
{
    limiter_rig rig(live_options());
    rig.report({.send_bitrate = 150'000, .packets = 0});
    EXPECT_EQ(rig.updates, 0);
    EXPECT_EQ(rig.limits.expected_flow(), 1);

    rig.report({.packets = 0});
    EXPECT_EQ(rig.bitrate, 7'840'000u);
    EXPECT_TRUE(rig.limits.is_congested());
    rig.report();
    EXPECT_FALSE(rig.limits.is_congested());
}

TEST(limiter, counters_that_go_backwards_become_the_new_start_after_five_seconds)
{
    log_capture log;
    limiter_rig rig(live_options());
    EXPECT_EQ(rig.report({.packets = 100'000, .jitter = 2000}).congestion, 58);
    EXPECT_EQ(rig.report({.ms = 5000, .packets = -90'000}).congestion, 58) << "old news hides nothing";
    EXPECT_FALSE(log.contains("emergency fix"));

    // The counter stood at 100,000, fell to 10,000 and is now 11,000. Being more than five seconds
    // after the last good report, this one becomes the new start; the report after it counts
    // normally, so the complaints stay at two.
    EXPECT_EQ(rig.report().congestion, 0);
    rig.report();
    EXPECT_EQ(log.count("emergency fix. prev=100000 packets=11000"), 1);
    EXPECT_EQ(log.count("packets going backwards"), 2);
}

TEST(limiter, decay_takes_a_quarter_down_to_the_minimum)
{
    limiter_rig rig(tweaked(live_options(), [](auto& o) {
        o.min_bitrate = 4'000'000;
        o.overhead = 12;
    }));
    for (const auto& [bitrate, overhead] : {std::pair{6'000'000u, 7}, {4'500'000, 2}, {4'000'000, 1}}) {
        rig.limits.decay_limit();
        // The third step would reach 3,375,000 and stops at the minimum. Overhead loses 5 points a
        // time, from 12 to 7 to 2, and stops at 1.
        EXPECT_EQ(rig.bitrate, bitrate);
        EXPECT_EQ(rig.overhead, overhead);
    }
    EXPECT_EQ(rig.limits.expected_flow(), 3);
}

}  // namespace
}  // namespace vemo::test
