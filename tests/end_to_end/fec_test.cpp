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
    constexpr std::uint32_t target = 4'000'000;
    constexpr auto unit_time = 8'000'000us * rig::unit_size / (target / 2);
    // Reports about another flow keep the session alive, and the rate control at its first target.
    rig::receiver server({.on_report = [count = 0u](rig::report& report) mutable {
        report = {.received = ++count, .bitrate = target, .flow = 3};
    }});
    host sender(server.local());
    sender.config.max_latency = 400;
    const vemo_encoder_control encoder = sender.pad_up_to(target);
    ASSERT_EQ(sender.open(&encoder), VEMO_OK);

    // Sends at half the target, or slower on a busy machine: it never catches up in a burst.
    const rig::bytes unit = rig::synthetic_stream(1);
    auto wire_bytes_after = [&, sent = 0u](int units) mutable {
        for (int i = 0; i < units; ++i, sent += unit.size()) {
            std::this_thread::sleep_for(unit_time);
            EXPECT_EQ(sender.send_unit(unit), VEMO_OK);
        }
        EXPECT_TRUE(server.wait_for_bytes(sent));
        return server.session().traffic.wire_bytes;
    };
    // Padding is made of FEC packets, and with an encoder the first block opens after half the latency.
    const std::uint64_t after_warm_up = wire_bytes_after(80);
    const rig::time_point start = rig::clock::now();
    constexpr int units = 300;
    const double bits = 8.0 * (wire_bytes_after(units) - after_warm_up);

    using seconds = std::chrono::duration<double>;
    EXPECT_GT(bits / seconds(units * unit_time).count(), target * 0.9);
    EXPECT_LT(bits / seconds(rig::clock::now() - start).count(), target * 1.1);
    EXPECT_EQ(server.session().parity_wrong, 0u);
}

}  // namespace
}  // namespace vemo::test
