#include "reliability/fec/pro_mpeg_block_repair.h"

#include <gmock/gmock.h>

#include "support/ts_builders.h"

namespace vemo::test {
namespace {

/// One column of four packets, 0, 2, 4 and 6, in a block of eight, of which packet 4 is lost.
class column_repair : public testing::Test {
protected:
    static constexpr std::uint16_t lost = 4;

    column_repair()
    {
        for (unsigned i = 0; i < 8; ++i) media.push_back(rtp_packet(i, 900 * i, random_bytes(20 + i, i)));
        for (std::uint16_t i = 0; i < 8; ++i)
            if (i != lost) window[i] = {.packet = buffer_handle::copy_of(media[i]), .sequence = i};
    }

    /// Whatever ends up in the lost packet's slot.
    bytes repair(bytes column)
    {
        pro_mpeg_fec_queue columns;
        columns.push_back(*pro_mpeg_fec_packet::parse(buffer_handle::copy_of(column)));
        pro_mpeg_block_repair(window, {.block = {0, 8}, .ssrc = 0xabcd, .buffer_size = 1500})
            .proc_single_fec(columns);
        const buffer_handle& rebuilt = window[lost].packet;
        return rebuilt ? bytes(rebuilt.data(), rebuilt.data() + rebuilt.size()) : bytes{};
    }

    std::vector<bytes> media;
    rtp_window window;
};

TEST_F(column_repair, rebuilds_the_lost_packet_as_it_was_sent)
{
    EXPECT_EQ(repair(fec_packet(media, 0, 2, 4)), media[lost]);
}

TEST_F(column_repair, a_slot_that_holds_another_packet_rebuilds_nothing)
{
    window[2] = {.packet = buffer_handle::copy_of(rtp_packet(2 + 4096, 0, random_bytes(30))),
                 .sequence = 2 + 4096};
    EXPECT_EQ(repair(fec_packet(media, 0, 2, 4)), bytes{});
}

// The column's RTP header has a CSRC, so the media payloads are read from byte 16 on; packet 2 ends before.
TEST_F(column_repair, a_packet_shorter_than_the_headers_rebuilds_nothing)
{
    media[2].resize(13);
    window[2].packet = buffer_handle::copy_of(media[2]);
    bytes column = fec_packet(media, 0, 2, 4);
    column[0] |= 1;
    column.insert(column.begin() + 12, 4, 0);
    EXPECT_EQ(repair(column), bytes{});
}

}  // namespace
}  // namespace vemo::test
