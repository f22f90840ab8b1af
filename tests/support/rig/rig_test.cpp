// The rig judges the library, so the parts of it that could be wrong unnoticed are pinned here.

#include "support/rig/decompress.h"
#include "support/rig/erasure.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"

#include <gtest/gtest.h>

namespace vemo::rig {
namespace {

TEST(rig_erasure, gives_the_known_parity_and_restores_sources_from_it)
{
    const std::vector<code_symbol> sources{
        {0, from_hex("01020304")}, {1, from_hex("0000ffff")}, {2, from_hex("10203040")}};
    for (const auto& [letter, third, fourth] :
         {std::tuple{'U', "6fde1a0a", "f0fdd03a"}, std::tuple{'T', "a2bc4958", "1e346cdd"}}) {
        EXPECT_EQ(to_hex(interpolate(letter, sources, 3)), third);
        EXPECT_EQ(to_hex(interpolate(letter, sources, 4)), fourth);
        const std::vector<code_symbol> received{{4, from_hex(fourth)}, sources[2], {3, from_hex(third)}};
        EXPECT_EQ(interpolate(letter, received, 0), sources[0].data);
        EXPECT_EQ(interpolate(letter, received, 1), sources[1].data);
    }
}

TEST(rig_decompress, reads_every_escape_and_both_forms)
{
    bytes output;
    ASSERT_TRUE(decompress(from_hex("efff01ffff00aaffff01bbffffff0407ffff"), output));
    EXPECT_EQ(to_hex(output), "01ffffaaffffffbbff07070707ffff");

    ASSERT_TRUE(decompress(from_hex("ffff010010ffffb800"), output));
    EXPECT_EQ(to_hex(output), "471fff10" + std::string(368, 'f') + "47010010" + std::string(368, '0'));

    EXPECT_FALSE(decompress(from_hex("010010ffffb700"), output));
    EXPECT_FALSE(decompress(from_hex("effffffffb00"), output));
}

/// Sends numbered datagrams through a link, never far ahead of it, and returns the counts for their source
/// address.
link_counts send_through(lossy_link& link, const std::string& address, std::uint32_t count)
{
    const udp_socket sender({.address = address});
    const time_point deadline = clock::now() + patience;
    link_counts seen;
    for (std::uint32_t number = 0; number < count; ++number) {
        sender.send(link.local(), writer().u32(number).data());
        while (seen.passed + seen.dropped + 100 <= number && clock::now() < deadline)
            seen = link.counts(direction::to_server, address);
    }
    while (seen.passed + seen.dropped < count && clock::now() < deadline)
        seen = link.counts(direction::to_server, address);
    return seen;
}

TEST(rig_link, loses_the_share_set_for_each_sender_address)
{
    receiver server;
    lossy_link link(server.local(), link_settings::both_ways({.loss = 0.3}));
    link.set("127.0.0.3", link_settings::both_ways({.loss = 0.1, .burst_length = 5}));
    link.set_cut("127.0.0.4", true);

    const link_counts plain = send_through(link, "127.0.0.2", 3000);
    const link_counts bursty = send_through(link, "127.0.0.3", 3000);
    EXPECT_NEAR(plain.dropped, 900, 90);
    EXPECT_NEAR(bursty.dropped, 300, 100);
    EXPECT_EQ(send_through(link, "127.0.0.4", 10).dropped, 10u);

    ASSERT_TRUE(server.wait_until(
        [&](const recording& seen) { return seen.datagrams.size() == plain.passed + bursty.passed; }));
    EXPECT_EQ(server.recorded().datagrams.back().from.address, "127.0.0.3");
}

}  // namespace
}  // namespace vemo::rig
