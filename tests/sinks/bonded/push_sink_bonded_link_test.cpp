// What a link's limiter does when the link's own reports stay away.

#include "sinks/bonded/push_sink_bonded_link.h"

#include "sinks/bonded/bonded_fixture.h"

namespace vemo::test {
namespace {

constexpr std::uint32_t max_bitrate = 4'000'000;
// 4'000'000 less a quarter is 3'000'000, the limit after one check that found no usable report.
constexpr std::uint64_t decayed = max_bitrate * 3 / 4;
constexpr auto first_check = 4500ms;

class bonded_link : public bonded_fixture {
protected:
    ~bonded_link() override { link->stop(); }

    void connect()
    {
        // Tests call this once per case, so the previous link has to stop first. The listener is
        // shared by all links and keeps counting, hence the comparison with `before`. Clearing the
        // log leaves only the messages of the check under test.
        if (link) link->stop();
        const int before = listener->ready;
        link = std::make_shared<push_sink_bonded_link>(io, options(), link_from(2, max_bitrate), settings);
        link->start_soon();
        ASSERT_TRUE(poll_until([&] { return listener->ready > before; }));
        log.clear();
    }

    void store(std::uint8_t flow, std::uint64_t received = 1000)
    {
        link->store_alt_keepalive(
            {.report = {.network = {.recv = received, .bitrate = 1'000'000}}, .flow_id = flow});
    }

    std::shared_ptr<push_sink_bonded_link> link;
};

// A report counts as fresh from 1 to 2500 ms of age. One of age zero is treated like an old one,
// and flow 255 causes neither a decay nor a measurement.
TEST_F(bonded_link, a_fresh_report_from_another_link_takes_the_place_of_the_decay)
{
    const struct {
        std::chrono::milliseconds age;
        std::uint8_t flow;
        const char* verdict;
        bool decays;
        bool measures;
    } cases[] = {
        {1ms, 5, "have alt keepalive", false, true},      {2500ms, 0, "have alt keepalive", false, true},
        {2501ms, 0, "old alt keepalive", true, false},    {0ms, 0, "old alt keepalive", true, false},
        {1000ms, 255, "never had packets", false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.age.count());
        connect();
        // For age 2500 ms this stops at 2000 ms, and the later advance ends exactly on the check.
        // The minimum stops age zero 1 ms short, or the check would run before the report is
        // stored.
        advance(std::min(first_check - each.age, first_check - 1ms));
        // Moves the clock without polling, so the check is due but has not run when the report
        // arrives.
        if (each.age == 0ms) clock.advance(1ms);
        store(each.flow);
        advance(each.age);

        EXPECT_TRUE(log.contains(each.verdict));
        EXPECT_EQ(link->bitrate_limit() == decayed, each.decays);
        EXPECT_EQ(link->get_congestion().value_or(congestion_report{}).congestion > 0, each.measures);

        // Each report is used once.
        const std::uint64_t before = link->bitrate_limit();
        // The next check falls within these two seconds and finds nothing left. A limit of
        // 3'000'000 drops to 2'250'000.
        advance(2s);
        EXPECT_TRUE(log.contains("no alt keepalive"));
        EXPECT_EQ(link->bitrate_limit(), before * 3 / 4);
    }
}

// A lower received count marks a report as the older one, but only for 15 seconds: 900 after 1000
// is ignored at 15'000 ms and accepted at 15'001 ms. An equal count replaces the stored report.
TEST_F(bonded_link, a_report_that_was_overtaken_does_not_displace_the_newer_one)
{
    const struct {
        std::chrono::milliseconds later;
        std::uint64_t received;
        bool replaces;
    } cases[] = {{15'000ms, 900, false}, {15'001ms, 900, true}, {1ms, 1000, true}};

    for (const auto& each : cases) {
        connect();
        store(1, 1000);
        // Only the clock moves. Polling here would run the check and use up the first report
        // before the second one arrives.
        clock.advance(each.later);
        store(2, each.received);
        advance(first_check);
        EXPECT_TRUE(log.contains(each.replaces ? " flow=2 stream" : " flow=1 stream")) << each.later.count();
    }
}

}  // namespace
}  // namespace vemo::test
