// Every record that the library receives, from bytes written by hand, whole and damaged.

#include "core/common/protocol/connect_messages.h"
#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/keep_alive.h"
#include "core/common/protocol/key_exchange.h"
#include "core/common/protocol/session_messages.h"
#include "core/common/protocol/upload_blocks.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

namespace vemo {
namespace {

using test::from_hex;
using test::to_hex;

// Writes the declared size into bytes 4 to 7 and leaves the real length alone, so a test can make
// the two disagree. The input needs at least eight bytes.
byte_list with_size(byte_list message, std::size_t size)
{
    store_le(&message.at(4), static_cast<std::uint32_t>(size));
    return message;
}

/// The magic, the true size, and then the given bytes from the id on.
byte_list message(const std::string& hex)
{
    const byte_list bytes = from_hex("1e114abf 00000000" + hex);
    return with_size(bytes, bytes.size());
}

/// A copy in a heap block of its own, so that the address sanitizer sees any read behind it.
byte_list cut(const byte_list& bytes, std::size_t size)
{
    return {bytes.data(), bytes.data() + size};
}

// Fields by offset: id 8, status 12, build 16, text 18 in a fixed 128 bytes, stream id 146, flag
// 150, public key 151, text_a 155, flag_k 158, value_v 159, FEC block 163, server text 175,
// version 180, parameters 188, MTU 210. The whole is 212 bytes, and the limits in the tests below
// rest on these numbers.
const byte_list connect_reply = message("d9000000 07000000  3412" + ("6f6b" + std::string(252, '0')) +
                                        "78563412  01  0200 aabb  0100 61  01  04030201"
                                        "0c 01 19000000 28000000 01 55  0300 737276  08 01 0e 02 f8a20000"
                                        "16 63000000 e8030000 01 05000000 06000000 07000000  2823");

// Three blocks that begin with their own length, 87, 77 and 25 bytes, then flow id, time and
// last_good. The fields count up from 1, so two swapped fields show at once. The first has its top
// byte set as well, to prove that all 64 bits are read, and the fourteenth is -14 to prove the
// sign.
const std::string report = "57 0100000000000001 0200000000000000 0300000000000000 0400000000000000"
                           "   0500000000000000 0600000000000000 07000000 08000000 09000000 0a000000"
                           "   0b000000 0c000000 0d000000 f2ff 0f00000000000000"
                           "4d 1000000000000000 11000000 12000000 1300000000000000 1400000000000000"
                           "   1500000000000000 1600000000000000 1700000000000000 1800000000000000"
                           "   19000000 1a00000000000000"
                           "19 1b00000000000000 1c000000 1d000000 1e00000000000000"
                           "05 20000000 21000000";
// The report starts at byte 14, so its blocks lie at 14, 101 and 178 and the flow id at 203. The
// pid bucket follows at 212, then the number of pids and four bytes for each.
const byte_list keep_alive = message("c8000000 131f" + report + "22000000 03 01000008 ffffffff 02000008");
const byte_list alt_keep_alive = message("e9000000 131f" + report + "0400 65746830");
const byte_list key_reply = message("d4000000 00000000 0200 a1a2 0300 b1b2b3 0100 73 08 02 00 01 05000000");
// The letter of the FEC code is byte 32, and the FEC block begins at 33. A declared size of 32
// therefore cuts off both.
const byte_list p2p_target =
    message("cb000000 0000 d204 0300 3a3a31 45230100 09000000 03 3930 54  0c 01 0a000000 14000000 00 55");
// The length of the name is at byte 22 and counts the closing zero, so "abc" has 4. The stream id
// is at 25 and the name at 29, which makes 33 bytes.
const byte_list migrate = message("7c000000 01000000 02 03000000 04 0400 04 45230100 61626300");
const byte_list p2p_block = from_hex("12 d204 0300 3a3a31 45230100 09000000 01 54");
// Here the host comes before the port, the other way round than in the block above.
const byte_list redirect = from_hex("08 0300 3a3a31 d204");
// The narrow rates, 1 and 2, come early in the block, and the wide ones, 70000 and 5000000000, are
// its last twelve bytes.
const byte_list upload_reply =
    from_hex("24 0100 02000000 78050000 0000000001000000 0e000000 01 70110100 00f2052a01000000");

TEST(decoder, headers_take_what_the_size_covers)
{
    const byte_list old_request = message("68000000 3412");
    EXPECT_EQ(nelt_msg_header::decode(old_request).id, V2_PAUSE);
    // The two bytes behind this id are present and covered by the size, yet they are not taken for
    // a build.
    EXPECT_EQ(nelt_msg_header::decode(old_request).build, 0);
    EXPECT_EQ(nelt_msg_header::decode(keep_alive).build, 7955);
    // The build takes bytes 12 and 13, so a size of 13 covers half of it and it stays 0. In the
    // same way the id needs a size of 12.
    EXPECT_EQ(nelt_msg_header::decode(with_size(keep_alive, 13)).build, 0);
    EXPECT_EQ(nelt_msg_header::decode(with_size(keep_alive, 11)).id, 0);

    EXPECT_EQ(reply_header::decode(with_size(connect_reply, 16)).status, PROTOCOL_REDIRECT_ERROR);
    // A reply that ends before its status counts as OK.
    EXPECT_EQ(reply_header::decode(with_size(connect_reply, 12)).status, PROTOCOL_OK);
}

TEST(decoder, connect_reply)
{
    const auto reply = push_source_2_reply::decode(connect_reply);
    EXPECT_EQ(reply.header.id, V2_PUSH_SOURCE_BONDED_MASTER);
    EXPECT_EQ(reply.header.status, PROTOCOL_REDIRECT_ERROR);
    EXPECT_EQ(std::tie(reply.server_build, reply.connected_text, reply.ssrc),
              std::tuple(0x1234, "ok", 0x12345678u));
    EXPECT_TRUE(reply.p2p_target_follows);
    EXPECT_EQ(to_hex(reply.public_key), "aabb");
    EXPECT_EQ(std::tie(reply.text_a, reply.flag_k, reply.value_v), std::tuple("a", true, 0x01020304u));
    // The block reads 01, 25, 40, 01 and the letter 0x55, in the order of the fields.
    EXPECT_EQ(reply.fec, (fec_settings{true, true, 25, 40, 'U'}));
    EXPECT_EQ(reply.server_text, "srv");
    EXPECT_EQ(reply.version.to_string(), "1.14.2.41720");
    ASSERT_TRUE(reply.params);
    const session_params_block& params = *reply.params;
    // The bytes hold 99 for rtt_hint, and the full block must yield 10, whereas the block of five
    // bytes in a later test keeps 99.
    EXPECT_EQ(std::tie(params.rtt_hint, params.max_latency, params.fec), std::tuple(10, 1000, true));
    EXPECT_EQ(std::tie(params.value_e, params.value_f, params.fec_block_ms), std::tuple(5, 6, 7));
    EXPECT_EQ(reply.max_mtu, 9000);
}

TEST(decoder, a_field_needs_both_the_declared_size_and_the_received_bytes)
{
    for (std::size_t size = 16; size <= connect_reply.size(); ++size) {
        // Each size is tried twice, once with the bytes really missing and once with all of them
        // there but not declared. Both must decode alike.
        for (const byte_list& bytes : {cut(connect_reply, size), with_size(connect_reply, size)}) {
            const auto reply = push_source_2_reply::decode(bytes);
            SCOPED_TRACE(size);
            EXPECT_EQ(reply.server_build != 0, size >= 18);
            EXPECT_EQ(!reply.connected_text.empty(), size >= 146);
            EXPECT_EQ(reply.ssrc != 0, size >= 150);
            EXPECT_EQ(!reply.public_key.empty(), size >= 155);
            // A block at the end may be incomplete: nine of the twelve bytes of this one are
            // enough for it to count, and seven of eight for the version, whose build is then 0.
            EXPECT_EQ(reply.fec.has_value(), size >= 163 + 9);
            EXPECT_EQ(reply.version.major != 0, size >= 180 + 7);
            EXPECT_EQ(reply.version.build != 0, size >= 180 + 8);
            EXPECT_EQ(reply.params.has_value(), size >= 188 + 9);
            EXPECT_EQ(reply.max_mtu != 0, size >= 212);
        }
    }
    // All bytes are there, but a size with its top bit set is not believed, and no field is
    // filled.
    EXPECT_EQ(push_source_2_reply::decode(with_size(connect_reply, 0x80000000)).ssrc, 0);
}

TEST(decoder, blocks_of_older_and_newer_peers)
{
    // The length 5 covers itself and one number. The 1000 behind it is outside the block and must
    // not become max_latency.
    const auto oldest = session_params_block::decode(from_hex("05 63000000 e8030000"));
    EXPECT_EQ(std::tie(oldest.rtt_hint, oldest.max_latency), std::tuple(99, 0));

    // The jitter starts inside a block of 62 bytes, but its other three bytes belong to whatever follows.
    byte_list network = from_hex(report);
    network[0] = 62;
    EXPECT_EQ(receiver_stats_block::decode(network).packet_rate, 9);
    EXPECT_EQ(receiver_stats_block::decode(network).jitter, 0);

    byte_list longer = keep_alive;
    // A newer peer may append fields to a block. The first block grows from 87 to 90 bytes, and
    // the next one is found only if the decoder steps over it by its declared length.
    longer[14] += 3;
    longer.insert(longer.begin() + 14 + 87, 3, 0xee);
    EXPECT_EQ(keep_alive_2_msg::decode(with_size(longer, longer.size())).report.arq.arq_packets, 16);
}

TEST(decoder, trailers_lie_behind_the_declared_size)
{
    byte_list datagram = connect_reply;
    datagram.insert(datagram.end(), redirect.begin(), redirect.end());
    // The datagram goes on for eight bytes after the declared 212, and those are the trailer.
    const auto target = redirect_target::decode(trailer_of(datagram));
    EXPECT_EQ(std::tie(target.host, target.port), std::tuple("::1", 1234));

    // No trailer comes from a size below the header, from one that covers the whole datagram, or
    // from one beyond its end.
    for (const std::size_t size : {0ul, 11ul, datagram.size(), datagram.size() + 1, 0xfffffffful})
        EXPECT_TRUE(trailer_of(with_size(datagram, size)).empty()) << size;
}

TEST(decoder, upload_reply_prefers_the_wide_rates)
{
    const auto reply = upload_file_reply_block::decode(upload_reply);
    EXPECT_EQ(std::tie(reply.packet_rate, reply.max_bitrate), std::tuple(70'000u, 5'000'000'000u));
    EXPECT_EQ(std::tie(reply.payload_size, reply.start_offset, reply.result, reply.flag),
              std::tuple(1400u, 0x1'0000'0000u, 14u, true));

    byte_list older = upload_reply;
    // A length of 24 ends right after the flag and leaves out the wide rates, so the narrow ones
    // count.
    older[0] = 24;
    const auto narrow = upload_file_reply_block::decode(older);
    EXPECT_EQ(std::tie(narrow.packet_rate, narrow.max_bitrate), std::tuple(1u, 2u));
}

TEST(decoder, key_exchange_reply)
{
    const auto reply = key_exchange_reply::decode(key_reply);
    EXPECT_EQ(to_hex(reply.public_key), "a1a2");
    EXPECT_EQ(to_hex(reply.encrypted_session_key), "b1b2b3");
    EXPECT_EQ(reply.server_text, "s");
    EXPECT_EQ(reply.version, (version_info{2, 0, 1, 5}));
}

TEST(decoder, keep_alive)
{
    const auto msg = keep_alive_2_msg::decode(keep_alive);
    const auto& [n, a, f] = msg.report;
    EXPECT_EQ(n.recv, 0x0100000000000001u);
    EXPECT_EQ(n.jitter_ratio, -14);
    using values = std::vector<std::uint64_t>;
    EXPECT_EQ((values{n.counter_2, n.counter_3, n.dropped, n.duplicates, n.counter_6, n.bitrate, n.value_8,
                      n.packet_rate, n.jitter, n.value_11, n.value_12, n.average_jitter, n.receive_time}),
              (values{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}));
    EXPECT_EQ((values{a.arq_packets, a.arq_bitrate, a.arq_packet_rate, a.arq_recovered, a.lost,
                      a.almost_dropped, a.counter_7, a.requests, a.counter_9, a.value_10, a.counter_11}),
              (values{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}));
    EXPECT_EQ((values{f.fec_packets, f.fec_bitrate, f.fec_packet_rate, f.fec_recovered}),
              (values{27, 28, 29, 30}));
    EXPECT_EQ((values{msg.flow_id, msg.time, msg.last_good}), (values{5, 32, 33}));
    EXPECT_EQ(msg.pid_bucket, 34);
    // An entry has the pid in its upper 13 bits and a count in the lower 19: 0x08000001 is pid 256
    // with count 1. The third entry names 256 again, and its 2 replaces the 1. All bits set give
    // 8191 and 524287.
    EXPECT_EQ(msg.pids, (pid_counts{{256, 2}, {8191, 524'287}}));
}

TEST(decoder, short_keep_alives_keep_what_arrived)
{
    const auto decode = [](std::size_t size) { return keep_alive_2_msg::decode(cut(keep_alive, size)); };
    // A block is taken whole or not at all until it reaches its least size. The network block
    // needs 86 of its 87 bytes, so at 99 even recv is 0, although its own bytes have arrived.
    EXPECT_EQ(decode(99).report.network.recv, 0);
    EXPECT_EQ(decode(100).report.network.dropped, 4);
    EXPECT_EQ(decode(101 + 67).report.arq.lost, 0);
    // This block counts from 68 of its 77 bytes, the last one from 24 of 25.
    EXPECT_EQ(decode(101 + 68).report.arq.lost, 20);
    EXPECT_EQ(decode(178 + 23).report.fec.fec_packets, 0);
    EXPECT_EQ(decode(178 + 24).report.fec.fec_packets, 27);
    // One byte is missing from the pid bucket, which then is -1 and not 0.
    EXPECT_EQ(decode(203 + 12).pid_bucket, -1);
    // The last entry is incomplete and dropped, so pid 256 keeps the 1 of its first entry.
    EXPECT_EQ(decode(keep_alive.size() - 1).pids, (pid_counts{{256, 1}, {8191, 524'287}}));
}

TEST(decoder, alt_keep_alive_wraps_an_ordinary_one)
{
    const auto alt = alt_keep_alive_msg::decode(alt_keep_alive);
    EXPECT_EQ(alt.link_name, "eth0");
    const keep_alive_2_msg& inner = alt.keep_alive;
    // The bytes carry the id 0xe9 and the build 7955, while the inner message must show the id of
    // an ordinary keep-alive and 45162.
    EXPECT_EQ(std::tie(inner.header.id, inner.header.build), std::tuple(V2_KEEP_ALIVE_2, 45162));
    // The link name stands where an ordinary keep-alive has its pid bucket, so the bucket stays
    // -1.
    EXPECT_EQ(std::tie(inner.report.fec.fec_recovered, inner.flow_id, inner.pid_bucket),
              std::tuple(30u, 5, -1));
}

TEST(decoder, peer_to_peer_targets)
{
    const auto msg = p2p_target_msg::decode(p2p_target);
    EXPECT_EQ(std::tie(msg.host, msg.port, msg.ssrc, msg.value_b), std::tuple("::1", 1234, 0x12345u, 9u));
    EXPECT_EQ(std::tie(msg.has_broadcast_port, msg.broadcast_port, msg.fec_code),
              std::tuple(true, 12345, 'T'));
    EXPECT_EQ(msg.fec, (fec_settings{true, false, 10, 20, 'U'}));

    // Without the letter byte, the flag chooses the code.
    const auto older = p2p_target_msg::decode(with_size(p2p_target, 32));
    EXPECT_EQ(older.fec_code, 'U');
    EXPECT_EQ(older.fec, fec_settings{});

    const auto block = p2p_target_block::decode(p2p_block);
    EXPECT_EQ(std::tie(block.host, block.port, block.ssrc, block.fec_code),
              std::tuple("::1", 1234, 0x12345u, 'T'));
    // The letter is the last of 18 bytes. Without it the code falls back to what the flag says.
    EXPECT_EQ(p2p_target_block::decode(cut(p2p_block, 17)).fec_code, 'U');
}

TEST(decoder, one_value_messages)
{
    EXPECT_EQ(disconnect_msg::decode(message("ce000000 0000 14000000")).reason, 20);
    // Three of the four bytes of the number are there, and a partial number is not used.
    EXPECT_EQ(disconnect_msg::decode(message("ce000000 0000 140000")).reason, 0);
    EXPECT_EQ(stop_on_drop_msg::decode(message("d0000000 0000 34120000")).sequence, 0x1234);
    EXPECT_EQ(config_max_limit_msg::decode(message("f3000000 0000 00f2052a01000000")).limit, 5'000'000'000);
    EXPECT_EQ(set_play_rate_msg::decode(message("77000000 0000003f")).rate, 0.5f);
    // The bytes are a NaN, which must not come out as a rate. It is treated like the missing value
    // below.
    EXPECT_FALSE(set_play_rate_msg::decode(message("77000000 0000c07f")).rate);
    EXPECT_FALSE(set_play_rate_msg::decode(message("77000000 0000")).rate);
}

TEST(decoder, migrate_request_takes_only_a_name_inside_the_message)
{
    const auto request = migrate_request_msg::decode(migrate);
    EXPECT_EQ(std::tie(request.value_a, request.byte_a, request.value_b, request.byte_b),
              std::tuple(1u, 2, 3u, 4));
    EXPECT_EQ(request.ssrc, 0x12345);
    EXPECT_EQ(request.name, "abc");
    // The stream id ends at byte 28, so 28 bytes lack its last one.
    EXPECT_FALSE(migrate_request_msg::decode(cut(migrate, 28)).ssrc);

    // Sets the declared size and the name length independently and fills up to 2000 bytes, so a
    // name is refused by the rules and not for want of bytes.
    const auto has_name = [](std::uint16_t length, std::size_t size) {
        byte_list bytes = with_size(migrate, size);
        bytes.resize(2000, 'x');
        store_le(&bytes[22], length);
        return migrate_request_msg::decode(bytes).name.has_value();
    };
    // The name would end at 29 + 4 = 33, behind the declared 31.
    EXPECT_FALSE(has_name(4, 31));
    EXPECT_FALSE(has_name(0, 2000));
    // The longest name that is accepted; one more is refused although the message would hold it.
    EXPECT_TRUE(has_name(1023, 2000));
    EXPECT_FALSE(has_name(1024, 2000));
}

template <class... Record>
void decode_as(byte_view bytes)
{
    (Record::decode(bytes), ...);
}

// The results are dropped, because only the reads matter. Bytes are also given to decoders they
// were not made for, as a peer can send any id with any content.
void decode_as_everything(const byte_list& bytes)
{
    decode_as<sendrecv_packet_header, nelt_msg_header, reply_header, push_source_2_reply, key_exchange_reply,
              keep_alive_2_msg, alt_keep_alive_msg, disconnect_msg, stop_on_drop_msg, config_max_limit_msg,
              set_play_rate_msg, p2p_target_msg, migrate_request_msg>(bytes);
    // The trailer begins wherever the size field says, so a false size moves the start of these
    // blocks about.
    for (const byte_view block : {byte_view(bytes), trailer_of(bytes)}) {
        decode_as<p2p_target_block, redirect_target, upload_file_reply_block, version_info, fec_settings,
                  session_params_block, receiver_stats_block, receiver_stats_block_2, receiver_stats_block_3>(
            block);
    }
}

// The judge of this test is the address sanitizer.
TEST(decoder, stays_within_bytes_that_are_cut_anywhere_or_lie_about_any_length)
{
    for (const byte_list& whole : {connect_reply, keep_alive, alt_keep_alive, key_reply, p2p_target, migrate,
                                   p2p_block, redirect, upload_reply}) {
        for (std::size_t at = 0; at < whole.size(); ++at) {
            decode_as_everything(cut(whole, at));
            // In the bare blocks this overwrites ordinary fields, as they have no size there. The
            // shortest input, the redirect, has exactly the eight bytes that with_size needs.
            decode_as_everything(with_size(whole, at));
            // Each byte in turn takes these values, length bytes included. In the top byte of the
            // size, 0x7f makes a huge number and 0xff one with the sign bit set.
            for (const std::uint8_t lie : {0x00, 0x01, 0x7f, 0xff}) {
                byte_list damaged = whole;
                damaged[at] = lie;
                decode_as_everything(damaged);
            }
        }
    }
}

}  // namespace
}  // namespace vemo
