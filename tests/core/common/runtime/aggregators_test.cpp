#include <gmock/gmock.h>

#include "core/common/runtime/timed_packet_aggregator.h"
#include "support/bytes.h"
#include "support/manual_clock.h"

namespace vemo {
namespace {

using testing::ElementsAre;
using testing::Pair;
using enum delivery_status;

struct collector : aggregated_buffer_listener {
    void on_ready_buffer(buffer_handle& buffer, delivery_status status) override
    {
        EXPECT_EQ(buffer.offset(), 13);
        deliveries.emplace_back(buffer.size() / 188, status);
        data.insert(data.end(), buffer.data(), buffer.data() + buffer.size());
    }

    std::vector<std::pair<int, delivery_status>> deliveries;
    test::bytes data;
};

class timed_aggregator : public testing::Test {
protected:
    void make(std::uint32_t target_size, bool split)
    {
        aggregator = std::make_shared<timed_packet_aggregator>(
            output, timed_packet_aggregator::options{target_size, 13, split});
        aggregator->set_unit_size(188);
        aggregator->set_timeout(io, 2ms);
    }

    bool put(std::size_t packets)
    {
        const test::bytes data = test::random_bytes(packets * 188, static_cast<unsigned>(sent.size()));
        sent.insert(sent.end(), data.begin(), data.end());
        return aggregator->put(buffer_handle::copy_of(data));
    }

    test::manual_clock time;
    io_context io;
    std::shared_ptr<collector> output = std::make_shared<collector>();
    std::shared_ptr<timed_packet_aggregator> aggregator;
    test::bytes sent;
};

TEST_F(timed_aggregator, splits_inputs_and_flushes_the_rest_in_time)
{
    make(1500, true);
    EXPECT_TRUE(put(5) && put(5));
    time.advance(1ms);
    io.poll();
    EXPECT_THAT(output->deliveries, ElementsAre(Pair(7, full)));
    time.advance(1ms);
    io.poll();
    EXPECT_THAT(output->deliveries, ElementsAre(Pair(7, full), Pair(3, flushed)));
    EXPECT_EQ(output->data, sent);
}

TEST_F(timed_aggregator, keeps_inputs_whole_unless_no_buffer_could_hold_them)
{
    make(1329, false);
    EXPECT_TRUE(put(5) && put(7) && put(14));
    EXPECT_THAT(output->deliveries, ElementsAre(Pair(5, full), Pair(7, full), Pair(7, full), Pair(7, full)));
    EXPECT_EQ(output->data, sent);

    EXPECT_FALSE(aggregator->put(buffer_handle::copy_of(test::bytes(189))));
    output.reset();
    EXPECT_FALSE(put(7));
}

TEST(aggregator_base, a_unit_is_timed_from_its_first_byte_and_ends_when_exactly_full)
{
    test::manual_clock time;
    yesk_buffer_ptr_aggregator_impl unit(564, 10);
    unit.add(188);
    time.advance(4ms);
    unit.add(188);
    EXPECT_EQ(unit.elapsed(), 4);
    EXPECT_TRUE(unit.fits(188));
    EXPECT_FALSE(unit.fits(189));
    unit.add(188);
    EXPECT_EQ(unit.elapsed(), 0);
    EXPECT_TRUE(unit.fits(564));
}

}  // namespace
}  // namespace vemo
