/*
 * Feeds an RTP stream with row and column FEC into the receiver, with chosen packets left out, and
 * checks that the media come out once, in order and unchanged. A test makes the stream, sends it
 * whole or in parts, and ends with expect_only_missing, which flushes the receiver and compares
 * everything collected in output with media. Losses are named by their index in media, not by
 * sequence number. With blocks of 5 by 4, packets whose indexes differ by 5 within a block share a
 * column, and five in succession from a multiple of 5 form a row.
 */
#include "reliability/fec/pro_mpeg_receiver_fec.h"

#include <gmock/gmock.h>

#include <random>
#include <set>

#include "support/ts_builders.h"

namespace vemo::test {
namespace {

using indexes = std::set<std::size_t>;

constexpr std::uint8_t width = 5;
constexpr std::uint8_t depth = 4;
constexpr std::size_t block = width * depth;

/// A sender of blocks of 5 by 4 packets, and the receiver that it feeds.
class row_column_fec : public testing::Test {
protected:
    // With the default start the 16-bit sequence numbers wrap at index 6, so even the shortest
    // stream made that way crosses the wrap. Sizes and contents differ from packet to packet, so
    // that a mix-up shows in the comparison.
    void make_stream(std::size_t blocks, unsigned first_sequence = 65'530)
    {
        media.clear();
        for (unsigned i = 0; i < blocks * block; ++i)
            media.push_back(rtp_packet(first_sequence + i, 100 * i, random_bytes(1 + i % 61, i)));
    }

    void put(const bytes& packet) { collect(receiver.get(buffer_handle::copy_of(packet))); }

    void collect(std::span<const buffer_handle> packets)
    {
        for (const buffer_handle& packet : packets)
            output.emplace_back(packet.data(), packet.data() + packet.size());
    }

    /// As senders do, it spreads the columns of one block over the next.
    void send(const indexes& lost, bool with_rows, std::size_t from = 0, std::size_t to = SIZE_MAX)
    {
        for (std::size_t i = from; i < std::min(to, media.size()); ++i) {
            // A lost packet is only withheld from the receiver. The FEC packets below are still
            // computed over it, and still sent at its turn.
            if (!lost.contains(i)) put(media[i]);
            if (with_rows && i >= width && i % width == 0) put(fec_packet(media, i - width, 1, width));
            // One column leaves every four packets, so the five of a block fill the time of the
            // next one. At i = 28 it is column 8 / 4 = 2 of block 0, which covers packets 2, 7, 12
            // and 17.
            if (i >= block && i % depth == 0 && !lost_columns.contains(i / block - 1))
                put(change_column(
                    fec_packet(media, (i / block - 1) * block + i % block / depth, width, depth)));
        }
    }

    /// Ends the stream, and checks that all else came out once, in order and intact.
    void expect_only_missing(const indexes& missing)
    {
        collect(receiver.flush());
        std::vector<bytes> expected;
        for (std::size_t i = 0; i < media.size(); ++i)
            if (!missing.contains(i)) expected.push_back(media[i]);
        // The sizes are compared first, so a packet too many or too few is reported as a number.
        ASSERT_EQ(output.size(), expected.size());
        EXPECT_TRUE(output == expected);
    }

    std::vector<bytes> media;
    indexes lost_columns;  ///< Blocks whose column packets never arrive.
    // Applied to each column packet just before it is sent; tests replace it to damage the
    // columns.
    std::function<bytes(bytes)> change_column = [](bytes packet) { return packet; };
    pro_mpeg_receiver_fec receiver{{.headroom = 19}};
    std::vector<bytes> output;
};

TEST_F(row_column_fec, a_stream_without_loss_passes_straight_through)
{
    make_stream(6);
    put(fec_packet(media, 0, 1, width));
    EXPECT_EQ(receiver.counts().fec_packets, 0u) << "FEC in front of the first media packet is ignored";
    for (std::size_t i = 0; i < media.size(); ++i) {
        send({}, true, i, i + 1);
        // Checked after every packet: without a gap nothing may be held back, not even to wait for
        // FEC.
        ASSERT_EQ(output.size(), i + 1);
    }
    expect_only_missing({});
}

// One pattern of losses, and the part of it that no row or column can restore.
struct loss_case {
    const char* name;
    bool with_rows;
    indexes lost;
    indexes unrepaired;
};

class row_column_losses : public row_column_fec, public testing::WithParamInterface<loss_case> {};

TEST_P(row_column_losses, are_repaired_as_far_as_the_geometry_allows)
{
    // The sequence numbers wrap inside the block that starts at index 100.
    make_stream(10, 65'536 - 108);
    send(GetParam().lost, GetParam().with_rows);
    // This is read before the flush, so it proves that losses beyond repair do not hold the stream
    // up until its end.
    EXPECT_GT(output.size(), 7 * block) << "the stream has moved on by itself";
    expect_only_missing(GetParam().unrepaired);
    EXPECT_EQ(receiver.counts().dropped, GetParam().lost.size());
    EXPECT_EQ(receiver.counts().recovered, GetParam().lost.size() - GetParam().unrepaired.size());
}

// A row or column restores one missing packet. 101 and 106 share column 1 but lie in different
// rows, so only rows help. In the staircase each repair enables the next: column 0 restores 100,
// then the first row 101, then column 1 restores 106. The square leaves two gaps in each row and
// column it touches, so there is nowhere to begin.
INSTANTIATE_TEST_SUITE_P(
    , row_column_losses,
    testing::Values(loss_case{"one_by_its_column", false, {107}, {}},
                    loss_case{"a_burst_by_columns", false, {103, 104, 105, 106, 107}, {}},
                    loss_case{"two_in_a_column", false, {101, 106, 125}, {101, 106}},
                    loss_case{"two_in_a_column_by_rows", true, {101, 106}, {}},
                    loss_case{"a_staircase", true, {100, 101, 106, 107, 112, 113}, {}},
                    loss_case{"a_square", true, {101, 102, 106, 107}, {101, 102, 106, 107}}),
    [](const auto& test) { return test.param.name; });

TEST_F(row_column_fec, finds_the_blocks_again_after_fec_was_lost_and_after_a_resynchronisation_much_later)
{
    make_stream(1700);
    lost_columns = {5, 6, 7};
    // 33,600 packets are more than half of the 65,536 sequence numbers, so a 16-bit distance from
    // a block start remembered from the beginning would have changed its sign.
    const std::size_t late = 1680 * block;
    send({102, 107, 205}, false, 0, late);
    // This one was delivered 200 packets ago and must not come out a second time.
    put(media[late - 200]);
    send({late + 110}, false, late);
    expect_only_missing({102, 107});
}

TEST_F(row_column_fec, a_late_packet_leaves_those_that_overtook_it_waiting)
{
    make_stream(10);
    // Bytes 4 to 7 are the RTP timestamp. With all of them zero, only the sequence numbers can
    // tell the order.
    std::ranges::for_each(media, [](bytes& packet) { std::fill_n(&packet[4], 4, 0); });
    send({101, 103, 108}, false, 0, 112);
    // 103 and 108 share column 3, so 108 can be repaired only because 103 still arrives. 101 is
    // missing at this point, so 103 must not let the packets behind that gap out.
    put(media[103]);
    send({}, false, 112);
    expect_only_missing({});
    EXPECT_EQ(receiver.counts().reordered, 1u);
}

TEST_F(row_column_fec, a_jump_releases_what_was_waiting_in_order)
{
    // The first jump is 4096 sequence numbers beyond packet 3, the second 61 seconds ahead on the
    // 90 kHz clock. Both go through the same receiver, which therefore has to start afresh at
    // sequence number 0 after a flush.
    for (const bytes& jump : {rtp_packet(4096 + 3, 0, {1}), rtp_packet(9, 61 * 90'000, {1})}) {
        output.clear();
        make_stream(1, 0);
        send({1}, false, 0, 4);
        EXPECT_EQ(output.size(), 1u);
        put(jump);
        // Of the two packets that wait behind the gap at 1, one leaves with the jump; the other,
        // and the jump itself, follow at the flush.
        EXPECT_EQ(output.size(), 2u);
        collect(receiver.flush());
        EXPECT_THAT(output, testing::ElementsAre(media[0], media[2], media[3], jump));
    }
}

TEST_F(row_column_fec, a_column_that_does_not_add_up_rebuilds_nothing)
{
    constexpr std::size_t length_recovery = 14, timestamp_recovery = 20;
    // Flipping 0x40 in these bytes puts the rebuilt length off by 16,384 bytes, or the rebuilt
    // timestamp by 4,194,304 ticks, about 47 seconds.
    for (const std::size_t field : {length_recovery, timestamp_recovery + 1}) {
        output.clear();
        change_column = [&](bytes packet) {
            packet[field] ^= 0x40;
            return packet;
        };
        make_stream(10);
        send({107}, false);
        expect_only_missing({107});
    }
}

struct geometry_case {
    const char* name;
    bool with_rows;
    /// The packet slipped in after packet `at` is a column over packets `first`, `first` + 2, ... so changed.
    std::size_t first;
    std::function<void(bytes&)> change;
    std::size_t at;
    indexes lost;
};

class impossible_geometry : public row_column_fec, public testing::WithParamInterface<geometry_case> {};

// Each would derail the search for blocks, or repair what a row with gaps does not cover. A loss near the
// start keeps the first rows waiting, so that the odd column would be taken to show where blocks begin.
TEST_P(impossible_geometry, is_ignored)
{
    const geometry_case& test = GetParam();
    make_stream(10);
    bytes odd = fec_packet(media, test.first, 2, 5);
    test.change(odd);
    send(test.lost, test.with_rows, 0, test.at + 1);
    put(odd);
    send(test.lost, test.with_rows, test.at + 1);
    expect_only_missing(test.with_rows ? indexes{} : test.lost);
}

// Byte 25 holds the distance between the covered packets and byte 26 their number. A step of 64
// and a count of 64 span 4096 packets.
const auto column_of = [](std::uint8_t step, std::uint8_t count) {
    return [=](bytes& packet) { packet[25] = step, packet[26] = count; };
};
// The flag makes a row of what covers 100, 102, 104, 106 and 108. Were it used, it would rebuild
// 106, which has to stay missing because it shares its column with 101.
const auto row_with_gaps = [](bytes& packet) { packet[24] = 0x40; };

INSTANTIATE_TEST_SUITE_P(, impossible_geometry,
                         testing::Values(geometry_case{"no_columns", true, 0, column_of(0, 4), 8, {3}},
                                         geometry_case{"no_rows", true, 7, column_of(5, 0), 10, {3}},
                                         geometry_case{"a_whole_window", true, 0, column_of(64, 64), 8, {3}},
                                         geometry_case{
                                             "a_row_with_gaps", false, 100, row_with_gaps, 108, {101, 106}}),
                         [](const auto& test) { return test.param.name; });

TEST_F(row_column_fec, hostile_fec_headers_neither_hang_it_nor_cost_media)
{
    make_stream(100);
    // The fixed seed gives the same headers on every run.
    std::mt19937 random(1);
    const std::uint8_t geometry[] = {0, 1, 2, 5, 20, 64, 255};
    for (std::size_t i = 0; i < media.size(); ++i) {
        put(media[i]);
        // The distance back is limited to i, so that the FEC packet never starts before the first
        // media packet.
        bytes fec = fec_packet(media, i - std::min<std::size_t>(i, random() % 60), 1, 1);
        // The low five bits of an RTP header's first byte are the extension flag and the CSRC
        // count, which claim header bytes that are not there.
        fec[0] |= static_cast<std::uint8_t>(random() % 8 == 0 ? random() % 32 : 0);
        fec[24] = random() % 2 ? 0x40 : 0;
        fec[25] = geometry[random() % 7];
        fec[26] = geometry[random() % 7];
        // Cutting comes last, because the writes above need the full header. The result can be
        // empty.
        if (random() % 8 == 0) fec.resize(random() % fec.size());
        put(fec);
    }
    expect_only_missing({});
}

}  // namespace
}  // namespace vemo::test
