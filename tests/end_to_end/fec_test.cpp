// Forward error correction on the wire, judged by the receiver's own decoders.

#include "end_to_end/host.h"

#include <utility>

namespace vemo::test {
namespace {

rig::receiver_options asking_for(char letter, int cipher = VEMO_CIPHER_NONE)
{
    rig::receiver_options options = receiver_options_for(cipher);
    options.on_connect = [letter](const auto&, rig::connect_reply& reply) { reply.fec.letter = letter; };
    return options;
}

/// Drops every second media packet of each FEC block: at 50 % overhead, as many as the block has parity.
rig::lossy_link::filter drop_half_of_each_block(int packets_at_risk)
{
    return [packets_at_risk, block = 0, place = 0](const rig::link_datagram& datagram) mutable {
        if (!rig::is_media(rig::type_of(datagram.data))) return false;
        const int number = rig::fec_block_of(datagram.data);
        place = number == std::exchange(block, number) ? place + 1 : 0;
        // What is sent before the first block opens has the number 0 and no protection.
        return number != 0 && place % 2 == 1 && rig::sequence_of(datagram.data) < packets_at_risk;
    };
}

struct repair_case {
    const char* name;
    char letter;
    int cipher;
    std::size_t largest_payload;
};

const repair_case repair_cases[] = {
    {"t", 'T', VEMO_CIPHER_NONE, 1487},
    {"u", 'U', VEMO_CIPHER_NONE, 1487},
    {"t_encrypted", 'T', VEMO_CIPHER_AES128, 1482},
    {"u_encrypted", 'U', VEMO_CIPHER_AES128, 1482},
};

class fec_repair : public testing::TestWithParam<repair_case> {};

TEST_P(fec_repair, restores_packets_of_mixed_sizes_without_a_resend)
{
    constexpr int block_size = 10;
    constexpr int blocks = 30;
    // A block's parity leaves with the media that follow it, so the last blocks get none.
    constexpr int packets_at_risk = (blocks - 3) * block_size;
    constexpr auto block_time = 10ms;
    const repair_case& setup = GetParam();
    rig::receiver server(asking_for(setup.letter, setup.cipher));
    rig::lossy_link link(server.local());
    link.drop_if(drop_half_of_each_block(packets_at_risk));
    host sender(link.local());
    sender.use_cipher(setup.cipher);
    sender.config.pusher_option = 0;
    sender.config.compressed = 0;
    sender.config.fec_overhead = 50;
    sender.config.fec_block_ms = block_time.count();
    ASSERT_EQ(sender.open(), VEMO_OK);

    const std::array<std::size_t, 13> sizes{
        1316, 188, setup.largest_payload, 1, 377, 1316, 1315, 2, 940, 1316, 564, 1, 1128};
    rig::bytes sent;
    for (int number = 0; number < blocks * block_size; ++number) {
        // Blocks close by time. The pause makes each group of packets a block of its own.
        if (number % block_size == 0) std::this_thread::sleep_for(block_time + 2ms);
        const rig::bytes unit = rig::seeded_bytes(sizes[number % sizes.size()], number);
        ASSERT_EQ(sender.send_unit(unit), VEMO_OK);
        sent.insert(sent.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(sender.send_unit(rig::bytes(setup.largest_payload + 1)), VEMO_ERROR);

    ASSERT_TRUE(arrives(server, sent));
    const rig::recording seen = server.recorded();
    EXPECT_EQ(seen.session().traffic.resends, 0u);
    EXPECT_EQ(seen.session().fec_recovered, link.counts(rig::direction::to_server).dropped);
    EXPECT_GT(seen.session().fec_recovered, packets_at_risk / 3u);
    EXPECT_EQ(seen.count(setup.letter), seen.session().traffic.fec);
}

INSTANTIATE_TEST_SUITE_P(, fec_repair, testing::ValuesIn(repair_cases),
                         [](const auto& each) { return each.param.name; });

TEST(fec, parity_stays_right_while_its_packets_are_resent)
{
    for (const char letter : {'T', 'U'}) {
        rig::receiver server(asking_for(letter));
        host sender(server.local());
        sender.config.fec_overhead = 30;
        ASSERT_EQ(sender.open(), VEMO_OK);

        // Each packet is resent long before its block closes and the parity is computed from it.
        const rig::bytes stream = rig::synthetic_stream(300);
        for (int number = 0; number < 300; ++number) {
            ASSERT_EQ(sender.send_unit({&stream[number * rig::unit_size], rig::unit_size}), VEMO_OK);
            server.request({number});
            std::this_thread::sleep_for(1ms);
        }

        ASSERT_TRUE(arrives(server, stream));
        ASSERT_TRUE(
            server.wait_until([](const auto& seen) { return seen.session().traffic.resends >= 250; }));
        EXPECT_GT(server.session().parity_right, 30u) << letter;
        EXPECT_EQ(server.session().parity_wrong, 0u) << letter;
    }
}

TEST(fec, padding_fills_the_link_up_to_the_encoders_target)
{
    constexpr double target = 4e6;
    constexpr pacing half_the_target{.bitrate = 2'000'000};
    // Without reports the rate control keeps its first target.
    rig::receiver server({.report_interval = 0s});
    host sender(server.local());
    sender.config.padding = 1;
    sender.config.max_latency = 400;
    sender.config.compressed = 0;
    sender.config.fec_overhead = 20;
    sender.config.limited = VEMO_RATE_CONTROL_ENCODER;
    const vemo_encoder_control encoder{.enc_ctrl_max = static_cast<std::uint32_t>(target),
                                       .setter = [](std::uint32_t, std::uint8_t, void*) {}};
    const rig::bytes stream = rig::synthetic_stream(500);
    ASSERT_EQ(sender.open(&encoder), VEMO_OK);

    // Padding is made of FEC packets, and with an encoder the first block opens after half the latency.
    const rig::byte_view warm_up = rig::byte_view(stream).first(100 * rig::unit_size);
    ASSERT_EQ(sender.send(warm_up, half_the_target), VEMO_OK);
    ASSERT_TRUE(arrives(server, warm_up));
    const std::uint64_t bytes_before = server.session().traffic.wire_bytes;

    const rig::time_point start = rig::clock::now();
    ASSERT_EQ(sender.send(rig::byte_view(stream).subspan(warm_up.size()), half_the_target), VEMO_OK);
    const std::chrono::duration<double> elapsed = rig::clock::now() - start;

    ASSERT_TRUE(arrives(server, stream));
    const rig::session_record seen = server.session();
    EXPECT_NEAR((seen.traffic.wire_bytes - bytes_before) * 8 / elapsed.count(), target, target * 0.15);
    EXPECT_EQ(seen.parity_wrong, 0u);
}

}  // namespace
}  // namespace vemo::test
