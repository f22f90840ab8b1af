#include "sinks/upload/file_transfer_retransmission_logic.h"

#include "core/common/runtime/dynamic_buffer_pool.h"
#include "reliability/arq/progressive_packet_format.h"
#include "support/bytes.h"

#include <gmock/gmock.h>

namespace vemo::test {
namespace {

using testing::ElementsAre;

/// The provider has a single buffer, as a file source has at a low bitrate while it holds a packet itself.
class retransmission_logic_test : public testing::Test, public resend_sender, public late_data_provider {
protected:
    static constexpr std::uint32_t stream_id = 5;
    static constexpr std::uint32_t missing = 4;

    retransmission_logic_test()
    {
        pool->set_max_buffers(1);
        logic.set_value(stream_id);
        logic.set_late_data_provider(this);
    }

    late_data give_late_data(std::uint32_t sequence) override
    {
        buffer_handle packet = pool->get_buffer();
        if (!packet || sequence == missing) return {};
        packet.set_size(14);
        std::ranges::copy(from_hex("000000000000000000000000 0401"), packet.data());
        return {.ok = true, .packet = packet};
    }

    bool send_resend(const buffer_handle&, const buffer_handle& packet) override
    {
        if (sent.size() == room) return false;
        sent.push_back(progressive_packet_format::sequence_of(packet.data(), stream_id));
        last_packet.assign(packet.bytes().begin(), packet.bytes().end());
        return true;
    }

    std::shared_ptr<dynamic_buffer_pool> pool = std::make_shared<dynamic_buffer_pool>(1500, "test");
    file_transfer_retransmission_logic logic{*this, "test"};
    std::size_t room = SIZE_MAX;
    std::vector<std::uint32_t> sent;
    bytes last_packet;
};

TEST_F(retransmission_logic_test, resends_in_order_and_loses_no_request_to_a_refusal)
{
    for (const std::uint32_t sequence : {7, 3, 5}) EXPECT_TRUE(logic.request(sequence));
    EXPECT_FALSE(logic.request(5));
    room = 1;
    EXPECT_FALSE(logic.work(0, 0));

    logic.request(1);
    room = SIZE_MAX;
    EXPECT_TRUE(logic.work(0, 0));
    EXPECT_THAT(sent, ElementsAre(3, 1, 5, 7));
}

TEST_F(retransmission_logic_test, gives_up_only_the_packet_that_cannot_be_produced)
{
    logic.request(missing);
    logic.request(missing + 1);
    EXPECT_FALSE(logic.work(0, 0));
    EXPECT_TRUE(logic.work(0, 0));
    EXPECT_THAT(sent, ElementsAre(missing + 1));
}

TEST_F(retransmission_logic_test, restamps_a_packet_that_is_handed_back)
{
    const buffer_handle packet = buffer_handle::copy_of(from_hex("12 e1 5634 000000 80 050000 3f 0401 aa"));
    EXPECT_TRUE(logic.add({}, packet));
    EXPECT_FALSE(logic.request(0xFF12'3456));
    EXPECT_TRUE(logic.work(0x0102'0304, 5));
    EXPECT_EQ(last_packet, from_hex("12 d8 5634 040302 81 050000 3f 0429 aa"));
}

TEST_F(retransmission_logic_test, bounds_its_queue)
{
    std::uint32_t queued = 0;
    for (std::uint32_t sequence = 0; sequence < 100'000; ++sequence) queued += logic.request(sequence);
    EXPECT_EQ(queued, file_transfer_retransmission_logic::max_queued);
}

}  // namespace
}  // namespace vemo::test
