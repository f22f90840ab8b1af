/*
 * Checks the run-length code by itself, then the compressor built on it, including when it
 * declines to compress. An empty result from the helpers means that the payload stayed
 * uncompressed. Exact codes are spelled out for a few payloads, and a large set of generated ones
 * goes through both an independent decoder and the compressor's own. The last test follows one
 * compressor over many payloads, since it adapts to how well earlier ones shrank.
 */
#include "ts/toolkit/ts_compressor.h"

#include <gtest/gtest.h>

#include <random>

#include "support/rig/decompress.h"
#include "support/ts_builders.h"
#include "ts/toolkit/run_length.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo::test {
namespace {

bytes content(const buffer_handle& buffer)
{
    return buffer ? bytes(buffer.data(), buffer.data() + buffer.size()) : bytes{};
}

/// Empty when the payload is not compressed.
bytes compressed(ts_compressor& compressor, const bytes& payload)
{
    return content(compressor.compress_buffer(buffer_handle::copy_of(payload, 13)));
}

TEST(run_length, writes_the_shortest_form_of_each_run)
{
    // Two FF bytes open a code. Counts 00 and 01 stand for two and three FF bytes; from 04 on, the
    // count is followed by the repeated byte. Runs of up to three other bytes and a lone FF stay
    // plain. With a maximum of 250, 252 FF bytes become a run of 0xFA and the code for two.
    const struct {
        bytes input;
        std::size_t max_run;
        const char* code;
    } cases[] = {
        {from_hex("ff 01 0202 030303"), 250, "ff 01 0202 030303"},
        {from_hex("ffff 01 ffffff"), 250, "ffff00 01 ffff01"},
        {from_hex("ff 07070707"), 250, "ff ffff0407"},
        {bytes(252, 0xFF), 250, "fffffaff ffff00"},
        {bytes(12, 0), 5, "ffff0500 ffff0500 0000"},
    };
    for (const auto& c : cases) {
        const bytes expected = from_hex(c.code);
        bytes code(expected.size());
        EXPECT_EQ(rle_encode(c.input, code, c.max_run), expected.size());
        EXPECT_EQ(code, expected);
        // One byte less of room must make the encoder fail rather than return a cut code.
        EXPECT_FALSE(rle_encode(c.input, byte_span(code).first(code.size() - 1), c.max_run));
    }
}

TEST(run_length, tells_what_is_wrong_with_a_damaged_code)
{
    // The output holds four bytes. Three plain bytes leave it short, a run of five overshoots it,
    // and 0xFB is 251, one above the longest run.
    const std::pair<const char*, rle_error> cases[] = {{"010203", rle_error::size_mismatch},
                                                       {"ffff0500", rle_error::run_past_output},
                                                       {"ffff04", rle_error::run_byte_missing},
                                                       {"fffffb00", rle_error::bad_run_length}};
    bytes output(4);
    for (const auto& [code, error] : cases)
        EXPECT_EQ(rle_decode(from_hex(code), output, rle_until::output_full).error, error) << code;
    EXPECT_EQ(rle_decode(from_hex("0102030405"), output, rle_until::input_used).error,
              rle_error::size_mismatch);
}

TEST(ts_compressor, writes_both_forms_and_restores_them_behind_their_header)
{
    // For whole packets, a null packet becomes ffff and other packets lose their sync byte: 41 21
    // 10, then 0xB8 = 184 FF bytes. That is 564 bytes in 11. Other payloads start with efff, here
    // followed by a run of 0x64 = 100 bytes.
    const std::pair<bytes, const char*> cases[] = {
        {join({null_packet(), padded_packet(from_hex("47412110")), null_packet()}),
         "ffff 4121 10 ffffb8ff ffff"},
        {bytes(100, 0x47), "efff ffff6447"},
    };
    ts_compressor compressor;
    for (const auto& [payload, code] : cases) {
        buffer_handle small = compressor.compress_buffer(buffer_handle::copy_of(payload, 13));
        ASSERT_EQ(content(small), from_hex(code));
        ASSERT_EQ(small.offset(), 13);

        // Marks the 13 bytes in front of the code. They must appear in front of the restored
        // payload, because a packet header may be stored there.
        std::fill_n(small.data() - 13, 13, 0x5A);
        buffer_handle restored = ts_compressor::decompress(small);
        ASSERT_EQ(content(restored), payload);
        restored.set_offset(0);
        EXPECT_EQ(content(restored), join({bytes(13, 0x5A), payload}));
    }
}

TEST(ts_compressor, leaves_alone_what_would_not_shrink_or_would_not_read_back)
{
    const auto packet = [](const char* start) { return padded_packet(from_hex(start)); };
    bytes eight_packets;
    for (int i = 0; i < 8; ++i) eight_packets = join({eight_packets, null_packet()});

    ts_compressor compressor;
    // Without its sync byte, 47efff10 would begin with efff, the mark of the other form. Eight
    // null packets, 1504 bytes, and 1490 zeros would shrink a lot but are still left alone.
    for (const bytes& payload : {random_bytes(100), packet("47efff10"), packet("47ff0010"),
                                 packet("4700ffff00"), eight_packets, bytes(1490, 0)})
        EXPECT_EQ(compressed(compressor, payload), bytes{}) << to_hex(payload);
    // An empty handle gives an empty handle back.
    EXPECT_FALSE(compressor.compress_buffer({}));
}

TEST(ts_compressor, whatever_it_writes_an_independent_decoder_reads_back)
{
    // Runs of every short length of the bytes that mean something to the code, also in the packet headers.
    std::mt19937 random(1);
    const std::uint8_t alphabet[] = {0xFF, 0xFF, 0xEF, 0x00, 0x01, 0x21, 0xFB};
    int compressed_count = 0;
    for (unsigned round = 0; round < 4000; ++round) {
        bytes payload;
        // A quarter of the rounds use an arbitrary size, the rest one to seven whole packets, so
        // both forms occur.
        const std::size_t size = round % 4 == 0 ? 1 + random() % 1400 : ts_packet_size * (1 + random() % 7);
        while (payload.size() < size) {
            const std::size_t longest = random() % 3 ? 3 : 30;
            const std::size_t run = 1 + random() % longest;
            payload.insert(payload.end(), run, alphabet[random() % 7]);
        }
        payload.resize(size);
        for (std::size_t at = 0; at + ts_packet_size <= size; at += ts_packet_size) {
            payload[at] = ts_sync_byte;
            // A null packet is coded without its contents, so only one with the standard contents
            // can come back equal.
            if (ts_get_pid(&payload[at]) == ts_null_pid) ts_write_null_packet(&payload[at]);
        }

        ts_compressor compressor(round % 5 == 0);
        const bytes code = compressed(compressor, payload);
        if (code.empty()) continue;
        ++compressed_count;
        bytes restored;
        ASSERT_TRUE(rig::decompress(code, restored)) << to_hex(payload);
        ASSERT_EQ(restored, payload);
        ASSERT_EQ(content(ts_compressor::decompress(buffer_handle::copy_of(code, 13))), payload);

        // A code cut anywhere, even to nothing, may restore to less but never to more than the
        // original size.
        const byte_view cut = byte_view(code).first(random() % code.size());
        ASSERT_LE(content(ts_compressor::decompress(buffer_handle::copy_of(cut, 13))).size(), size);
    }
    // Rounds that were not compressed are skipped above. This bound keeps the test from passing
    // with hardly any checks.
    EXPECT_GT(compressed_count, 2500);
}

TEST(ts_compressor, tries_one_payload_in_101_while_it_does_not_pay)
{
    ts_compressor compressor;
    // Each packet shrinks by a single byte, from 188 to 187. A hundred of these turn regular
    // compression off.
    for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(compressed(compressor, media_packet(0x21, i)).size(), 187u);

    // Would shrink to seven bytes, 00 21 10 and a run of 184, so when it is left alone the cause
    // is the compressor's state and not the content.
    const bytes stuffing = padded_packet(from_hex("47002110"));
    for (int trial = 0; trial < 100; ++trial) {
        // Each round has 100 payloads left alone, then a null packet and a stuffed packet that
        // both come out compressed. After 100 rounds the next stuffed packet is compressed at
        // once.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(compressed(compressor, stuffing).empty());
        ASSERT_FALSE(compressed(compressor, null_packet()).empty());
        ASSERT_FALSE(compressed(compressor, stuffing).empty());
    }
    EXPECT_FALSE(compressed(compressor, stuffing).empty()) << "a hundred good trials turn it on again";
}

}  // namespace
}  // namespace vemo::test
