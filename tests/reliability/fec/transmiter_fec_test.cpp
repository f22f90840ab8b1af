/*
 * Drives the FEC transmitter with media packets on a clock that moves only when a test says so,
 * and checks where blocks end, how many FEC packets they get, when these fall due and what is in
 * them. A block closes when a later packet opens the next one, and only then can its FEC packets
 * exist. The fixture keeps a copy of each packet passed to send in media and of each FEC packet
 * handed out in parity, whether it came back from time or from take_due_fec_packets. Most tests
 * call start and then skip_first_block, after which the open block already holds one packet.
 */
#include "reliability/fec/transmiter_fec.h"

#include "core/common/protocol/media_header.h"
#include "reliability/fec/fec_header_format.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#include <gmock/gmock.h>

namespace vemo::test {
namespace {

using testing::ElementsAre;

// Both bits 0x80 and 0x20 are needed to open a block; the test on key frames also sends values
// that lack one of them.
constexpr uint8_t key_frame_start = 0xA0;

class transmiter_fec_test : public testing::Test {
protected:
    /// Makes the transmitter, and waits until the next packet opens its first block.
    void start(const transmiter_fec::options& options)
    {
        // The sequence number is left alone, so a test that needs a certain one sets it before or
        // after this call, but before its first packet.
        fec = std::make_unique<transmiter_fec>(options);
        time.advance(options.min_latency_ms * 1ms);
        media.clear();
        parity.clear();
    }

    /// Sends a packet of `size` bytes in all, in buffers without a spare byte. Returns its block.
    uint16_t send(size_t size = 1329, uint8_t flags = 0, bool separate_header = false)
    {
        // The size must exceed packet_header_size, because the flags go into the byte right behind
        // the header.
        bytes packet = random_bytes(size, sequence);
        packet[packet_header_size] = flags;
        media_header{.type = packet_type::data_short_id, .sequence = sequence++}.write(packet.data());
        media.push_back(packet);

        // Without a separate header the split is 0: the header handle stays empty and the second
        // buffer holds the whole packet.
        const size_t split = separate_header ? packet_header_size : 0;
        const auto header = split ? buffer_handle::copy_of(byte_view(packet).first(split)) : buffer_handle{};
        const auto step = fec->time(header, buffer_handle::copy_of(byte_view(packet).subspan(split)), 10);
        keep(step.due);
        return step.block;
    }

    /// Sends packets until one opens a new block, and returns how many went before it.
    int packets_until_next_block(clock::duration gap = {})
    {
        // The packet that ends the loop already belongs to the next block and is not counted. A
        // second call therefore starts with a block that holds one packet more than it reports.
        const uint16_t block = send();
        int count = 1;
        for (time.advance(gap); send() == block; time.advance(gap)) ++count;
        return count;
    }

    size_t take_due_after(clock::duration wait, size_t max_due = 1000)
    {
        time.advance(wait);
        return keep(fec->take_due_fec_packets(max_due));
    }

    size_t keep(transmiter_fec::due_packets due)
    {
        // The bytes are copied, so parity stays valid after the transmitter's buffers are gone.
        for (const buffer_handle& packet : due)
            parity.emplace_back(packet.bytes().begin(), packet.bytes().end());
        return due.size();
    }

    /// Sends a block of `count` packets that lasts `duration`, and the packet that closes it.
    void send_block(int count, clock::duration duration)
    {
        // If the block is already open with one packet, it ends up with count + 1. The last send
        // belongs to the next block.
        for (int i = 0; i < count; ++i) send();
        time.advance(duration);
        send();
    }

    /// Makes the open block hold one packet and start now. The very first block is always that short.
    void skip_first_block() { send_block(1, {}); }

    // Declared before the transmitter, so it is destroyed after it.
    manual_clock time;
    std::unique_ptr<transmiter_fec> fec;
    uint32_t sequence = 0;
    std::vector<bytes> media;
    std::vector<bytes> parity;
};

TEST(fec_header_test, packs_its_fields)
{
    const fec_header header{.type = 'U',
                            .block = 1023,
                            .first_sequence = 0x51234,
                            .last_sequence = 0x5ABCD,
                            .index = 20,
                            .count = 30};
    // Filled with a non-zero value, to show that the unused bytes are written as zero too.
    bytes packet(12, 0xEE);

    fec_header_format_16bit().write_fec_header(packet.data(), header);
    // Block 1023 is spread over three bytes: its low eight bits fill byte 0, bit 8 is the top bit
    // of byte 1, above the type, and bit 9 is the lowest bit of byte 6. Index and count sit one
    // bit up, so 20 becomes 0x28, or 0x29 with the block's bit, and 30 becomes 0x3C. Sequence
    // numbers keep their low 16 bits.
    EXPECT_EQ(packet, from_hex("ffd5 3412 cdab 293c 00000000"));
    EXPECT_EQ(fec_header::get_block(packet.data()), 1023);

    fec_header_format_20bit().write_fec_header(packet.data(),
                                               {.block = 1024 + 512, .first_sequence = 0x51234});
    // Only ten bits of the block number travel: of 1024 + 512 the 512 remains, as the lowest bit
    // of byte 6. Byte 10 carries the 5 from the top of the first sequence number.
    EXPECT_EQ(packet, from_hex("0054 3412 0000 0100 00000500"));
}

TEST_F(transmiter_fec_test, fec_packets_restore_lost_packets_of_any_size)
{
    // The largest is beyond the packet size, and odd.
    const std::vector<size_t> sizes{13, 1501, 200, 1329, 14, 1500};
    for (const auto& [type, separate_header] :
         {std::pair{'T', false}, {'T', true}, {'U', false}, {'U', true}}) {
        SCOPED_TRACE(testing::Message() << type << " separate header " << separate_header);
        // The first block takes 0xFFFD, so the block under test runs from 0xFFFE over the wrap to
        // 3.
        sequence = 0xFFFD;
        start({.type = type, .overhead = 50});
        send(100, 0, separate_header);
        for (const size_t size : sizes) EXPECT_EQ(send(size, 0, separate_header), 2);
        time.advance(30ms);
        EXPECT_EQ(send(100, 0, separate_header), 3);
        ASSERT_EQ(take_due_after(30ms), 3u);

        // A symbol is a two-byte length and the packet, padded with zeros to the longest one. Type
        // T also rounds 1501 up to an even 1502.
        const size_t symbol_length = type == 'T' ? 2 + 1502 : 2 + 1501;
        std::vector<bytes> sources;
        for (size_t i = 0; i < sizes.size(); ++i) {
            bytes& symbol = sources.emplace_back(2);
            store_le(symbol.data(), static_cast<uint16_t>(sizes[i]));
            // media[0] is the packet of the short first block, hence the shift by one.
            symbol.insert(symbol.end(), media[i + 1].begin(), media[i + 1].end());
            symbol.resize(symbol_length);
        }
        // Sources 0, 1 and 5 count as lost, among them the longest. Three sources and three FEC
        // packets make the six symbols that the code needs.
        std::vector<symbol_view> received{{sources[2]}, {sources[3]}, {sources[4]}};
        for (uint8_t index = 0; index < 3; ++index) {
            const bytes header{2, uint8_t(type), 0xFE, 0xFF, 3, 0, uint8_t(index * 2), 3 * 2, 0, 0, 0, 0};
            ASSERT_EQ(parity[index].size(), 12 + symbol_length);
            EXPECT_EQ(to_hex(byte_view(parity[index]).first(12)), to_hex(header));
            received.push_back({byte_view(parity[index]).subspan(12)});
        }

        const auto code = erasure_code::make(type);
        // FEC packets are numbered on from the sources: the first of them has position 6.
        std::vector<unsigned> positions{2, 3, 4, 6, 7, 8};
        std::vector restored(3, bytes(symbol_length));
        code->create(6, 9);
        code->decode(received, positions, {symbol_length},
                     std::array{restored[0].data(), restored[1].data(), restored[2].data()});
        EXPECT_THAT(restored, ElementsAre(sources[0], sources[1], sources[5]));
    }
}

TEST_F(transmiter_fec_test, names_the_block_by_the_sequence_numbers_of_its_media_headers)
{
    for (const bool high : {false, true}) {
        sequence = 0x2FFFE;
        start({.overhead = 50, .high = high});
        // This uses up 0x2FFFE and opens the tested block with 0x2FFFF. Three more packets make
        // four, which at 50 % give two FEC packets.
        skip_first_block();
        send_block(3, 30ms);
        ASSERT_EQ(take_due_after(30ms), 2u);

        // From 0x2FFFF to 0x30002. Bits 16-19 travel only for the first, and only in 20-bit streams.
        EXPECT_EQ(to_hex(byte_view(parity[0]).subspan(2, 4)), "ffff0200");
        EXPECT_EQ(parity[0][10], high ? 2 : 0) << "high " << high;
    }
}

TEST_F(transmiter_fec_test, ends_blocks_by_time_bitrate_or_size)
{
    struct block_case {
        const char* rule;
        int overhead;
        int min_latency_ms;
        uint32_t bitrate;
        clock::duration gap;
        int packets;
    };
    // The time rules follow from gap times packets: 47 packets at 2 ms are 94 ms, and 10 at 50 ms
    // are half of the 1000 ms passed to set_source_bitrate. At 20 % overhead a block of 106
    // packets has 21 FEC packets, which makes 127.
    for (const block_case& test : {block_case{"minimum latency", 20, 30, 0, 1ms, 30},
                                   {"shortest block time", 20, 0, 0, 1ms, 5},
                                   {"bitrate", 20, 50, 10'000'000, 2ms, 47},
                                   {"half the maximum latency", 20, 50, 10'000'000, 50ms, 10},
                                   {"size", 20, 30, 0, 0ms, 106},
                                   {"size within the bitrate", 20, 50, 100'000'000, 0ms, 106},
                                   {"size, negative overhead", -100, 30, 0, 0ms, 128}}) {
        start({.overhead = test.overhead, .min_latency_ms = test.min_latency_ms});
        if (test.bitrate) fec->set_source_bitrate(test.bitrate, 1000);
        time.advance(500ms);
        skip_first_block();
        time.advance(test.gap);
        // The 1 is the packet with which skip_first_block opened this block.
        EXPECT_EQ(1 + packets_until_next_block(test.gap), test.packets) << test.rule;
    }
}

TEST_F(transmiter_fec_test, only_a_transmitter_that_is_not_naive_starts_blocks_at_key_frames)
{
    for (const bool separate_header : {false, true}) {
        for (const bool naive : {false, true}) {
            // Made without start, so no time passes and the first packet still falls into block 0.
            // With the clock at rest, only the flags can end a block here.
            fec = std::make_unique<transmiter_fec>(transmiter_fec::options{.overhead = 20, .naive = naive});
            std::vector<uint16_t> blocks;
            for (const uint8_t flags : bytes{0, key_frame_start, 0x20, 0xC0, key_frame_start})
                blocks.push_back(send(100, flags, separate_header));
            EXPECT_EQ(blocks, (naive ? std::vector<uint16_t>(5) : std::vector<uint16_t>{0, 1, 1, 1, 2}));
        }
    }
}

TEST_F(transmiter_fec_test, spreads_fec_packets_over_the_block_time_and_counts_them)
{
    start({.type = 'U', .overhead = 20, .min_latency_ms = 40});
    skip_first_block();
    // With the packet already there this makes 20, so 20 % gives four FEC packets, 10 ms apart
    // over the 40 ms, the first after half a step, at 5 ms.
    send_block(19, 40ms);

    EXPECT_EQ(take_due_after(4ms), 0u);
    EXPECT_EQ(take_due_after(1ms), 1u);
    EXPECT_EQ(take_due_after(20ms, 1), 1u) << "two are due, but the caller takes one";
    EXPECT_EQ(take_due_after(0ms), 1u);

    // A longer block time moves what is left into the future.
    fec->set_overhead(20, 400);
    EXPECT_EQ(take_due_after(100ms), 0u);
    // 920 ms after the block closed, all four packets lie within the last second, so rate and
    // total agree below.
    EXPECT_EQ(take_due_after(795ms), 1u);

    const fec_stats stats = fec->get_stats();
    EXPECT_EQ(stats.packets, 4u);
    EXPECT_EQ(stats.packet_rate, 4u);
    // A FEC packet is 14 bytes longer than the longest media packet: 12 of header and 2 for the
    // length.
    EXPECT_EQ(stats.bitrate, 4u * (14 + 1329) * 8);
}

TEST_F(transmiter_fec_test,
       holds_no_packet_before_it_has_an_overhead_and_then_codes_every_block_that_closes_with_one)
{
    start({.overhead = 0});
    skip_first_block();

    bytes packet = random_bytes(1329, 7);
    media_header{.type = packet_type::data_short_id, .sequence = sequence++}.write(packet.data());
    packet[packet_header_size] = 0;
    bool released = false;
    // It captures nothing, so it converts to a plain callback; the flag arrives through the user
    // pointer.
    const release_callback note = [](void*, std::uint32_t, void* flag) { *static_cast<bool*>(flag) = true; };
    buffer_handle wrapped =
        buffer_handle::wrap(packet.data(), static_cast<uint32_t>(packet.size()), note, &released);
    wrapped.set_size(packet.size());
    keep(fec->time({}, wrapped, 10).due);
    // This drops the test's own reference, so the callback runs here unless the transmitter still
    // holds one.
    wrapped.reset();
    EXPECT_TRUE(released) << "a block without FEC keeps no packet";

    // The first overhead comes within a block: that one stays without FEC, the next gets its share.
    fec->set_overhead(20, 30);
    packets_until_next_block();
    EXPECT_EQ(take_due_after(30ms), 0u);
    packets_until_next_block();
    EXPECT_GT(take_due_after(30ms), 0u);

    // Once there has been an overhead, a block that opens without one still keeps its packets, and gets its
    // FEC packets when the overhead is back by its close.
    fec->set_overhead(0, 30);
    packets_until_next_block();
    fec->set_overhead(20, 30);
    packets_until_next_block();
    EXPECT_GT(take_due_after(30ms), 0u) << "a block that the overhead came back to got no FEC";
}

TEST_F(transmiter_fec_test, drops_what_is_left_of_a_block_when_the_next_one_closes)
{
    start({.overhead = 20});
    skip_first_block();
    packets_until_next_block();
    packets_until_next_block();

    // The clock has not moved, so nothing of block 2 was due when block 3 closed. 21 is 20 % of
    // the 106 packets at which the size rule ended the block.
    EXPECT_EQ(take_due_after(30ms), 21u);
    for (const bytes& packet : parity) EXPECT_EQ(fec_header::get_block(packet.data()), 3);
}

TEST_F(transmiter_fec_test, fills_up_to_a_constant_bitrate)
{
    constexpr int packet_bits = 1329 * 8;
    const auto fec_per_block = [&](int media_packets, clock::duration duration) {
        const uint64_t before = fec->get_stats().packets;
        // The open block already holds one packet, hence one less. The count is read right after
        // the closing packet, without taking any FEC packets.
        send_block(media_packets - 1, duration);
        return fec->get_stats().packets - before;
    };

    // Room for 10.4 packets in each block, so the rounding must be carried over.
    start({.overhead = 1, .min_latency_ms = 40, .constant_absolute_bitrate = 260 * packet_bits});
    time.advance(1s);
    skip_first_block();
    std::vector<uint64_t> counts;
    for (int block = 0; block < 5; ++block) counts.push_back(fec_per_block(6, 40ms));
    // Six media packets leave room for 4.4. The running totals 4.4, 8.8, 13.2, 17.6 and 22 round
    // to 4, 9, 13, 18 and 22, and the counts are their differences.
    EXPECT_THAT(counts, ElementsAre(4, 5, 4, 5, 4));
    EXPECT_EQ(fec_per_block(20, 40ms), 0u) << "the media alone exceed the rate";
    EXPECT_EQ(fec_per_block(1, 80ms), 0u) << "a pause is not made up for";

    start({.overhead = 1, .min_latency_ms = 40, .constant_absolute_bitrate = 2'000'000'000});
    time.advance(1s);
    skip_first_block();
    // The rate has room for thousands of packets in 40 ms, but the count stops at 127.
    EXPECT_EQ(fec_per_block(6, 40ms), 127u);
}

TEST_F(transmiter_fec_test, skips_a_fec_packet_that_gets_no_buffer)
{
    static int allocations;
    // A static keeps its value when the test is repeated in one process, so it is reset here.
    allocations = 0;
    const auto fail_second = [](uint32_t capacity, uint32_t headroom) {
        if (++allocations == 2) throw std::bad_alloc();
        return buffer_handle::allocate(capacity, headroom);
    };
    log_capture log(log_level::error);
    start({.overhead = 30, .allocate = fail_second});
    skip_first_block();
    // Ten packets at 30 % give three FEC packets, and the second of them fails.
    send_block(9, 30ms);

    ASSERT_EQ(take_due_after(30ms), 2u);
    // The lowest bit of byte 6 belongs to the block number, so the index is read above it.
    EXPECT_EQ(parity[1][6] >> 1, 2) << "the index stays that of its place in the code";
    EXPECT_EQ(log.count("out of buffers"), 1);
    EXPECT_EQ(log.count("fec_proc_on_demand m_fec_vector_buffer.front()->data() == NULL"), 1);
}

}  // namespace
}  // namespace vemo::test
