#include "core/common/protocol/hex.h"
#include "core/common/protocol/message_id.h"
#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/version_info.h"

#include <gtest/gtest.h>

namespace vemo {
namespace {

TEST(hex_to_bytes, converts_both_cases_and_refuses_the_rest)
{
    const struct {
        const char* text;
        bool ok;
        byte_list bytes;
    } cases[] = {
        {"0a1BfF", true, {0x0a, 0x1b, 0xff}}, {"", true, {}},     {"abc", false, {7}},
        {"120g34", false, {0x12, 0, 0}},      {" 1", false, {0}},
    };
    for (const auto& [text, ok, bytes] : cases) {
        byte_list out = {7};
        EXPECT_EQ(hex_to_bytes(text, out), ok) << text;
        EXPECT_EQ(out, bytes) << text;
    }
}

TEST(protocol_result, unlisted_codes_are_unknown)
{
    EXPECT_STREQ(protocol_result_name(12), "PROTOCOL_ADAPTIVE");
    for (const int code : {-1, 11, 13}) EXPECT_STREQ(protocol_result_name(code), "PROTOCOL_UNKNOWN");
}

TEST(version_info, orders_by_release_before_build)
{
    EXPECT_GT((version_info{1, 14, 0, 41721}), (version_info{1, 14, 0, 41720}));
    EXPECT_GT((version_info{1, 14, 1, 0}), (version_info{1, 14, 0, 41720}));
    EXPECT_GT((version_info{2, 0, 0, 0}), (version_info{1, 14, 0, 41720}));
}

TEST(packet_type, classes_ignore_the_top_bit_of_the_type_byte)
{
    const auto types_where = [](bool (*test)(packet_type)) {
        std::vector<int> types;
        for (int type = 0; type < 128; ++type) {
            const std::uint8_t header[] = {0, static_cast<std::uint8_t>(0x80 | type)};
            if (test(packet_type_of(header))) types.push_back(type);
        }
        return types;
    };
    EXPECT_EQ(types_where(is_data_packet), (std::vector{86, 101, 112}));
    EXPECT_EQ(types_where(is_fec_packet), (std::vector{3, 84, 85}));
    EXPECT_EQ(types_where(is_retransmission_request), (std::vector{88, 113}));
    EXPECT_EQ(types_where(is_control_packet), (std::vector{0x60, 0x63}));
    EXPECT_EQ(types_where(has_short_stream_id), (std::vector{101, 102, 112, 113}));
}

}  // namespace
}  // namespace vemo
