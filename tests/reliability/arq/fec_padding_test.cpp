#include "reliability/arq/fec_padding.h"

#include "live_filter_fixture.h"
#include "reliability/fec/fec_header.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class fec_padding_test : public testing::Test {
protected:
    fec_padding_test()
    {
        padding.start(1000, 900);  // Holds packets for 600 ms.
        padding.set_padding_bitrate(1'000'000'000, 0);
    }

    /// Offers a FEC packet that is known by its block number.
    bool offer(uint16_t block)
    {
        bytes packet(100);
        fec_header{.block = block}.write(packet.data());
        return padding.send_fec_now(buffer_handle::copy_of(packet), block);
    }

    std::vector<int> pad()
    {
        std::vector<int> blocks;
        time.advance(5ms);
        padding.send_force_padding(0, [&](const buffer_handle& packet) {
            blocks.push_back(fec_header::get_block(packet.data()));
            return true;
        });
        return blocks;
    }

    manual_clock time;
    fec_padding padding;
};

TEST_F(fec_padding_test, sends_held_packets_oldest_first_and_then_repeats_from_the_newest)
{
    EXPECT_THAT(pad(), IsEmpty());
    for (uint16_t block = 1; block <= 5; ++block) EXPECT_EQ(offer(block), block == 1 || block == 4);

    EXPECT_THAT(pad(), ElementsAre(2, 3, 5, 5));
    EXPECT_THAT(pad(), ElementsAre(4, 3, 2, 1));
    EXPECT_THAT(pad(), ElementsAre(5, 4, 3, 2));
}

TEST_F(fec_padding_test, gives_up_packets_that_are_too_old_to_help)
{
    offer(900);
    offer(901);
    time.advance(601ms);
    offer((901 + 255) % 1024);

    // 901 has been held too long, and 900 is 256 blocks behind, which uses up a turn.
    EXPECT_THAT(pad(), ElementsAre(132, 132, 901));
    EXPECT_THAT(pad(), ElementsAre(132, 901, 132, 901));
}

using padded_stream_test = live_filter_fixture;

TEST_F(padded_stream_test, follows_the_target_rate)
{
    start({.filter = {.hold_fec = true}, .fec = {.overhead = 30, .min_latency_ms = 30, .type = 'U'}});
    uint32_t sequence = 0;
    const auto bitrate_at_target = [&](int target) {
        send_stats stats;
        for (int ms = 0; ms < 2000; ms += 4, time.advance(4ms)) {
            filter->set_padding_bitrate(target);
            put(sequence++, 988);
            filter->get_stats(stats);
        }
        return static_cast<int>(stats.bitrate);
    };

    // The media make 2 Mbit/s, and a third of the FEC packets goes out in any case.
    EXPECT_NEAR(bitrate_at_target(0), 2'200'000, 30'000);
    EXPECT_NEAR(bitrate_at_target(6'000'000), 6'000'000, 120'000);
    EXPECT_NEAR(bitrate_at_target(3'000'000), 3'000'000, 60'000);
    EXPECT_NEAR(bitrate_at_target(1'000'000), 2'200'000, 30'000);
}

}  // namespace
}  // namespace vemo::test
