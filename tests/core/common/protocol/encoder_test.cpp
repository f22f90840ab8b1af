// Every record that the library sends, against bytes written by hand.

#include "core/common/protocol/connect_messages.h"
#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/keep_alive.h"
#include "core/common/protocol/key_exchange.h"
#include "core/common/protocol/rtmp_info.h"
#include "core/common/protocol/session_messages.h"
#include "core/common/protocol/stream_info.h"
#include "core/common/protocol/upload_blocks.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

namespace vemo {
namespace {

using test::from_hex;
using test::to_hex;

const std::string own_version = "08 01 10 0c 6ab00000";

std::string zeros(std::size_t count)
{
    return std::string(2 * count, '0');
}

/// Empty when the record refuses.
template <class Record, class... Options>
byte_list encode(std::size_t capacity, const Record& record, Options... options)
{
    byte_list space(capacity, 0xcc);
    byte_writer out(space);
    space.resize(record.encode(out, options...) ? out.size() : 0);
    return space;
}

/// The record gives exactly these bytes in a buffer that just holds them, and refuses every smaller one.
template <class Record, class... Options>
void expect_wire(const std::string& hex, const Record& record, Options... options)
{
    const byte_list expected = from_hex(hex);
    EXPECT_EQ(to_hex(encode(expected.size(), record, options...)), to_hex(expected));
    for (std::size_t capacity = 0; capacity < expected.size(); ++capacity)
        EXPECT_TRUE(encode(capacity, record, options...).empty()) << hex << " in " << capacity << " bytes";
}

TEST(encoder, only_ids_from_200_carry_the_build)
{
    expect_wire("1e114abf 0c000000 76000000", header_only_msg{V2_MULTICAST_STOP});
    expect_wire("1e114abf 0e000000 de000000 6ab0", header_only_msg{V2_P2P_BROADCAST});
    expect_wire("1e114abf 10000000 f3000000 04000000",
                status_reply{V2_CONFIG_MAX_LIMIT, PROTOCOL_NOT_SUPPORTED_ERROR});
}

TEST(encoder, port_test_and_key_exchange)
{
    expect_wire("1e114abf 18000000 f1000000 6ab0" + own_version + "2808",
                port_test_new_request{.port = 2088});
    expect_wire("1e114abf 1b000000 d4000000 6ab0 0300 aabbcc" + own_version,
                key_exchange_request{.public_key = {0xaa, 0xbb, 0xcc}});
}

TEST(encoder, connect_request_with_defaults_has_351_bytes)
{
    expect_wire("1e114abf 5f010000 ca000000 6ab0 05040000" + zeros(256) +
                    "00  16 0a000000 00000000 00 ffffffff ffffffff ffffffff"
                    "0400 63616d31  0000  0000  0000  02000000  00  0c 00 00000000 1e000000 02 54"
                    "0b00 756e737065636966696564  00000000" +
                    own_version,
                push_source_2_request{.stream_id = "cam1"});
}

TEST(encoder, connect_request_with_every_field_set)
{
    const push_source_2_request request{
        .id = V2_PUSH_SOURCE_MULTIPLEXED,
        .user = std::string(130, 'w'),
        .password = "pw",
        .params = {.max_latency = 6000, .fec = true, .value_e = 1, .value_f = 2, .fec_block_ms = 40},
        .stream_id = std::string("a\0b", 3),
        .public_key = {0x00, 0x99},
        .local_port = 30001,
        .text_2 = "t",
        .fec = {.enabled = true, .adaptive = true, .overhead = 25, .block_ms = 40, .code = 'U'},
        .client_name = "c",
        .max_streams = 7,
    };
    expect_wire("1e114abf 57010000 e0000000 6ab0 05040000" + std::string(256, '7') + "7077" + zeros(126) +
                    "00  16 0a000000 70170000 01 01000000 02000000 28000000"
                    "0300 610000  0200 0099  3175  0100 74  02000000  00  0c 01 19000000 28000000 03 55"
                    "0100 63  07000000" +
                    own_version,
                request);
}

TEST(encoder, connect_flags_have_their_bits)
{
    using request = push_source_2_request;
    const std::pair<bool request::*, bool request::*> flags_by_bit[] = {
        {&request::flag_bit0, &request::rtmp_follows},  {&request::file_upload, &request::multiplexed},
        {&request::flag_bit2, &request::notice},        {&request::stop_on_drop, &request::bonding_option},
        {&request::arq_disabled, &request::allow_high},
    };
    for (int bit = 0; bit < 5; ++bit) {
        request first;
        request second;
        first.*flags_by_bit[bit].first = true;
        second.*flags_by_bit[bit].second = true;
        EXPECT_EQ(encode(400, first).at(274), 1 << bit);
        EXPECT_EQ(encode(400, second).at(309), 1 << bit);
    }
}

TEST(encoder, stream_info_narrows_large_rates_and_repeats_them_whole)
{
    const stream_info info{
        .params = {.flags = {true, false, false, true},
                   .max_bitrate = 5'000'000'000,
                   .packet_size = 1316,
                   .packet_mode = 2,
                   .list_a = {0xa1},
                   .list_b = {0xb1, 0xb2},
                   .packet_rate = 70'000},
        .transport = {.options = 8, .flags = {false, true}, .value_a = 3, .value_b = 4},
    };
    const std::string fields = "09 7011 ffffffff 24050000 02 0100a1 0200b1b2";
    expect_wire("18" + fields + "70110100  10 0800 02 03000000 0400000000000000", info);
    expect_wire("14" + fields, info.params, false);
}

TEST(encoder, rtmp_info)
{
    rtmp_info rtmp{.texts = {"a", "b", "", "d"},
                   .text5 = "e",
                   .enabled = true,
                   .number1 = 9,
                   .block_shorts = {1, 2},
                   .block_words = {3, 4, 5, 6},
                   .block_bytes = {7, 8},
                   .block_last = 0x1234};
    const std::string front = "3500 010061 010062 0000 010064 09000000";
    const std::string middle =
        "05  1a 0100 0200 03000000 04000000 05000000 06000000 07 08 34 3412  010065 01";
    expect_wire(front + "ff" + middle + "e8030000", rtmp);
    rtmp.number2 = 200;
    expect_wire(front + "c8" + middle + "c8000000", rtmp);
}

TEST(encoder, upload_block_in_both_forms)
{
    const upload_file_block block{.file_size = -1,
                                  .payload_size = 1400,
                                  .flag_2 = true,
                                  .packet_rate = 70'000,
                                  .part_start = 5,
                                  .part_length = 6,
                                  .bitrate = 5'000'000'000};
    const std::string common = "ffffffffffffffff 7011 ffffffff 78050000 02";
    expect_wire("14" + common, block, false);
    expect_wire("30" + common + "70110100 0500000000000000 0600000000000000 00f2052a01000000", block);
}

TEST(encoder, keep_alive_reply_with_and_without_extension)
{
    keep_alive_2_reply reply{
        .sent = {.packets = 1,
                 .bytes = 2,
                 .failed_sends = 3,
                 .data_refused = 4,
                 .resends_refused = 5,
                 .fec_refused = 6,
                 .bitrate = 7,
                 .packet_rate = 8,
                 .packet_rate_limit = 9,
                 .rtt_ms = 10},
        .arq = {.resent = 11, .not_stored = 12, .ignored = 13, .congestion = 14},
        .fec = {.packets = 15, .bitrate = 16, .packet_rate = 17},
        .congestion = {.congestion = 18, .jitter_term = 19, .rtt_term = 20, .loss_term = 21},
        .pid_bucket = 22,
        .pids = {{8191, 600'000}, {256, 3}},
    };
    const std::string blocks =
        "45 0100000000000000 0200000000000000 0300000000000000"
        "   07000000 00000000 08000000 09000000 0a000000"
        "   0400000000000000 0500000000000000 0600000000000000"
        "25 0b00000000000000 0c00000000000000 0d00000000000000 00000000 00000000 0e000000"
        "11 0f00000000000000 10000000 11000000";
    expect_wire("1e114abf 8b000000 c8000000 00000000" + blocks, reply);

    reply.with_extension = true;
    expect_wire("1e114abf 9c000000 c8000000 00000000" + blocks + "12131415 16000000 02 03000008 ffffffff",
                reply);

    for (std::uint16_t pid = 0; pid < 300; ++pid) reply.pids[pid] = 1;
    const byte_list crowded = encode(1500, reply);
    ASSERT_EQ(crowded.size(), 148 + 4 * 255);
    EXPECT_EQ(crowded[147], 255);
}

TEST(encoder, messages_of_a_running_session)
{
    const byte_list data = {0xd1, 0xd2};
    expect_wire("1e114abf 12000000 ce000000 6ab0 0d000000", disconnect_msg{13});
    expect_wire("1e114abf 13000000 ce000000 6ab0 0d000000 01", disconnect_flag_msg{13, true});
    expect_wire("1e114abf 12000000 f0000000 6ab0 34120000", filter_by_pts_msg{0x1234});
    expect_wire("1e114abf 18000000 f2000000 6ab0 0a 02006162 d204 010063",
                multicast_target_msg{"ab", 1234, "c"});
    expect_wire("1e114abf 4e000000 73000000 6162" + zeros(62) + "d204", multicast_config_msg{"ab", 1234});
    expect_wire("1e114abf 17000000 e7000000 6ab0 02006162 03000000 01",
                add_multiplexed_stream_msg{"ab", 3, true});
    expect_wire("1e114abf 1a000000 0e010000 6ab0 05000000 0200d1d2 ffffffff",
                custom_msg{.value = 5, .data = data});
    expect_wire("0d000000 05000000 09 0200d1d2", rtmp_message_record{5, 9, data});
    expect_wire("1e114abf 19000000 7c000000 01000000 02000000 03000000 04",
                migrate_reply{PROTOCOL_ERROR, 2, 3, 4});
}

TEST(encoder, refuses_what_a_length_field_cannot_hold)
{
    constexpr std::size_t ample = 100'000;
    EXPECT_EQ(encode(ample, multicast_target_msg{.address = std::string(248, 'a')}).size(), 14 + 255);
    EXPECT_TRUE(encode(ample, multicast_target_msg{.address = std::string(249, 'a')}).empty());
    EXPECT_TRUE(encode(ample, multicast_config_msg{.address = std::string(17, 'a')}).empty());
    EXPECT_TRUE(encode(ample, stream_info{.params = {.list_a = byte_list(250)}}).empty());
    EXPECT_TRUE(encode(ample, add_multiplexed_stream_msg{.stream_id = std::string(65'536, 'a')}).empty());
    EXPECT_TRUE(encode(ample, key_exchange_request{.public_key = byte_list(65'536)}).empty());
}

TEST(encoder, write_message_puts_trailers_behind_the_declared_size)
{
    const push_source_2_request request{.stream_id = "cam1"};
    buffer_handle packet = buffer_handle::allocate(12 + 351 + 48);
    ASSERT_TRUE(write_message(packet, request, upload_file_block{}));
    EXPECT_EQ(packet.size(), 12 + 351 + 48);
    EXPECT_EQ(nelt_msg_header::decode(message_of(packet)).size, 351);
    EXPECT_EQ(to_hex(trailer_of(message_of(packet))), "30" + zeros(47));

    buffer_handle one_short = buffer_handle::allocate(12 + 351 + 47);
    EXPECT_FALSE(write_message(one_short, request, upload_file_block{}));
    EXPECT_EQ(one_short.size(), 0);
    buffer_handle none;
    EXPECT_FALSE(write_message(none, request));
}

}  // namespace
}  // namespace vemo
