// The local ports of the sessions that are given none, in a range that other programs share.

#include "sinks/push/local_ports.h"
#include "sinks/push/push_fixture.h"
#include "support/log_capture.h"

#include <set>

namespace vemo::test {
namespace {

using local_ports = push_fixture;
using testing::SizeIs;

constexpr int range_size = 9999;

/// Where the port comes in the order in which the sequence hands them out, from 0.
int place_of(std::uint16_t port)
{
    return port - 30001 - (port > 37710 ? 1 : 0);
}

TEST(local_port_sequence, has_every_port_of_the_range_but_one_in_a_round)
{
    std::set<int> ports;
    for (int i = 0; i < range_size; ++i) ports.insert(choose_local_port());
    EXPECT_THAT(ports, SizeIs(range_size));
    EXPECT_EQ(*ports.begin(), 30001);
    EXPECT_EQ(*ports.rbegin(), 40000);
    EXPECT_FALSE(ports.contains(37710));
}

// Another program's streams take their ports one after the other, and so hold them in long runs. Here the
// runs begin where the sequence stands, and a fifth of the range is free between them.
TEST_F(local_ports, are_found_past_long_runs_of_taken_ones)
{
    constexpr int run = 1000;
    constexpr int gap = 250;
    std::optional<int> first;
    std::optional<std::uint16_t> previous;
    for (int open = 0; open < 10; ++open) {
        first.reset();
        before_start = [&] {
            network->taken = [&](std::uint16_t port) {
                if (!first) first = place_of(port);
                return (place_of(port) - *first + range_size) % range_size % (run + gap) < run;
            };
        };
        ASSERT_TRUE(start()) << "open " << open << ", " << network->tried.size() << " tries";
        EXPECT_EQ(sink->status(), status_code::none);
        if (previous) {
            EXPECT_EQ(place_of(network->tried.front()), (place_of(*previous) + 1) % range_size)
                << "the sequence goes on from the free port that the last open found";
        }
        previous = network->getPort(0);
        EXPECT_FALSE(network->taken(*previous));
    }
}

TEST_F(local_ports, all_taken_fail_the_start_after_a_bounded_number_of_tries)
{
    before_start = [&] { network->taken = [](std::uint16_t) { return true; }; };
    EXPECT_FALSE(start());
    EXPECT_EQ(sink->status(), status_code::network);
    const std::vector<std::uint16_t>& tried = network->tried;
    ASSERT_THAT(tried, SizeIs(consecutive_port_tries + scattered_port_tries));
    for (int i = 1; i < consecutive_port_tries; ++i)
        EXPECT_EQ(place_of(tried[i]), (place_of(tried[i - 1]) + 1) % range_size);
}

// A bind that fails for another reason than a taken port gets the first round's tries, and no more.
TEST_F(local_ports, a_local_address_that_the_machine_lacks_ends_the_start_after_the_first_round)
{
    const log_capture log(log_level::warning);
    settings.local_nic = "192.0.2.1";  // Set aside for documentation, so on no machine's interface.
    EXPECT_FALSE(start());
    EXPECT_EQ(sink->status(), status_code::network);
    EXPECT_THAT(network->tried, SizeIs(consecutive_port_tries));
    EXPECT_EQ(log.count(""), 2 * consecutive_port_tries) << log.text();
    EXPECT_EQ(log.count("m_sock.bind("), consecutive_port_tries);
    EXPECT_EQ(log.count("- ec = Cannot assign requested address"), consecutive_port_tries);
    EXPECT_EQ(log.count("UDPNetwork::start - socket creation failed"), consecutive_port_tries);
}

}  // namespace
}  // namespace vemo::test
