/*
 * Drives a source from the send call to the consumer and checks what arrives: payload header,
 * processed payload, front room and the result of the send. Without smoothing, the tests take the
 * delivered packet as soon as the send returns; with smoothing, they advance a manual clock until
 * another thread has delivered. The consumer's answer can turn a send into a failure, and some
 * tests call stop from inside that answer. Encryption and compression are checked by undoing them
 * with separate code from the test support.
 */
#include <set>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/rig/crypto.h"
#include "support/rig/decompress.h"
#include "support/wait.h"
#include "ts/source/source_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::Pair;

class send_path : public source_fixture {
protected:
    // Stands still until a test advances it, so a time read before a send can be compared for
    // equality with the one delivered.
    manual_clock time;
};

TEST_F(send_path, writes_the_header_and_the_time_that_its_options_ask_for)
{
    const std::uint32_t local_time = now_90khz() & 0x7FFF'FFFF;
    // The given time loses its top bit: 0x8000'0005 arrives as 5. The tag sent is -1, of which
    // three bits survive in the second header byte: 7 << 3 is 0x38. With local time stamps alone
    // that byte is 0, and the given time 5 gives way to the clock.
    const struct {
        ts_udp_source_2::options settings;
        std::optional<std::uint32_t> given_time;
        const char* header;
        std::uint32_t time;
    } cases[] = {
        {{}, 0x8000'0005, "04", 5},
        {{}, std::nullopt, "04", local_time},
        {{.local_time_stamps = true}, 5, "0500", local_time},
        {{.tagged_payloads = true}, 5, "0538", 5},
    };
    for (const auto& c : cases) {
        start(c.settings);
        ASSERT_TRUE(source->send_direct(media_packet(33), c.given_time, -1));
        const delivered_packet packet = consumer.take().at(0);
        EXPECT_EQ(packet.data, join({from_hex(c.header), media_packet(33)}));
        EXPECT_EQ(packet.info.timestamp, c.time);
        EXPECT_EQ(packet.info.sequence, -1);
        EXPECT_EQ(packet.front_room, 12u);
        EXPECT_EQ(source->get_header_overhead(), 12 + from_hex(c.header).size());
    }
}

TEST_F(send_path, a_receiver_can_undo_each_cipher_and_the_compression)
{
    for (const auto& [name, key_size] :
         {std::pair{"aes128", 16u}, {"aes192", 24u}, {"aes256", 32u}, {"chacha20", 32u}}) {
        SCOPED_TRACE(name);
        const bytes key = random_bytes(key_size);
        // A new source for each cipher, set up before it starts. The set of nonces below is also
        // per cipher, since uniqueness only matters under one key.
        make({.tagged_payloads = true});
        ASSERT_TRUE(source->set_encryption(key, name));
        source->set_compression(true, false);
        ASSERT_TRUE(source->start({}));

        rig::packet_cipher cipher(key, name[0] == 'c' ? rig::cipher_family::chacha20
                                                      : rig::cipher_family::aes_ctr);
        std::set<std::uint64_t> nonces;
        for (unsigned i = 0; i < 6; ++i) {
            // Payloads 0 and 3 are random and stay as they are; the other four contain a null
            // packet, so they get shorter. Both paths thus run under the same key.
            const bool shrinks = i % 3 != 0;
            const bytes sent = shrinks ? join({null_packet(), media_packet(33, i)}) : random_bytes(500, i);
            ASSERT_TRUE(source->send_direct(sent, {}, 2));

            const delivered_packet packet = consumer.take().at(0);
            // The tag 2 appears as 2 << 3 = 0x10. The first byte differs by 0x08, which is set
            // only when the payload was compressed.
            EXPECT_EQ(to_hex(byte_view(packet.data).first(2)), shrinks ? "1d10" : "1510");
            EXPECT_EQ(packet.front_room, 12u);
            // The nonce is the five bytes behind the two header bytes, lowest first. Eight bytes
            // are loaded and masked to 40 bits, and the payload starts at 2 + 5 = 7.
            const std::uint64_t nonce = load_le<std::uint64_t>(&packet.data[2]) & 0xFF'FFFF'FFFF;
            EXPECT_TRUE(nonces.insert(nonce).second);

            bytes payload = copy(byte_view(packet.data).subspan(7));
            // Decryption has to come first, because the sender compresses before it encrypts. The
            // payload is copied for decompress, as the same variable takes the output.
            cipher.apply(nonce, payload);
            if (shrinks) {
                ASSERT_TRUE(rig::decompress(bytes(payload), payload));
            }
            EXPECT_EQ(payload, sent);
        }
    }
}

TEST_F(send_path, refuses_unknown_ciphers_and_keys_of_the_wrong_length)
{
    make();
    // An empty key is accepted with whatever name and leaves payload processing off. The two
    // refused calls must not switch it on either.
    EXPECT_TRUE(source->set_encryption({}, "anything"));
    EXPECT_FALSE(source->set_encryption(bytes(16), "des"));
    EXPECT_FALSE(source->set_encryption(bytes(16), "aes256"));
    EXPECT_FALSE(source->has_payload_processing());
}

TEST_F(send_path, a_send_fails_whenever_the_data_does_not_get_through)
{
    const log_capture log;
    // Two buffers and no growth, so the test can exhaust the pool by holding both.
    const auto pool = std::make_shared<chunked_buffer_pool>(
        chunked_buffer_pool::options{.chunk_size = 2, .grow = false, .name = "test"});
    make();
    EXPECT_FALSE(source->send_raw(bytes(188), {})) << "not started";
    ASSERT_TRUE(source->start({.pool = pool}));

    // The largest payload here: 1487 bytes, one header byte and 12 bytes of front room make 1500.
    EXPECT_TRUE(source->send_raw(bytes(1487), {}));
    EXPECT_FALSE(source->send_raw(bytes(1488), {}));
    EXPECT_TRUE(log.contains("buffer too big. size=1488"));
    {
        // Both handles return to the pool at the end of this block, so the sends after it fail for
        // other reasons.
        const buffer_handle taken[] = {pool->GetBuffer(), pool->GetBuffer()};
        EXPECT_FALSE(source->send_raw(bytes(188), {}));
        EXPECT_TRUE(log.contains("send_direct - out of buffers"));
    }

    consumer.answer = [&] { return !source->stop(); };
    EXPECT_FALSE(source->send_raw(bytes(188), {})) << "refused, and stopped from within";
    EXPECT_FALSE(source->send_raw(bytes(188), {}));
    // Only the 1487-byte payload and the refused one got this far. The consumer records a packet
    // before it answers, so a refusal still counts.
    EXPECT_EQ(consumer.count(), 2u);
}

TEST_F(send_path, the_hosts_memory_is_left_untouched_and_released_once_if_it_was_taken)
{
    make();
    ASSERT_TRUE(source->set_encryption(bytes(16), "aes128"));
    ASSERT_TRUE(source->start({}));

    using releases = std::vector<std::pair<void*, std::uint32_t>>;
    // The callback captures nothing and reaches this vector through its user pointer, so the
    // vector has to outlive the sends.
    releases released;
    const release_callback release = [](void* data, std::uint32_t size, void* user) {
        static_cast<releases*>(user)->emplace_back(data, size);
    };
    bytes memory = media_packet(33);
    bytes too_big(1500);
    EXPECT_TRUE(source->send_direct_zero_copy(memory, {}, 0, release, &released));
    EXPECT_FALSE(source->send_direct_zero_copy(too_big, {}, 0, release, &released));
    // Only the accepted memory is released. The 1500-byte send fails without a release, which
    // leaves that memory with the caller.
    EXPECT_THAT(released, ElementsAre(Pair(memory.data(), 188)));
    EXPECT_EQ(memory, media_packet(33));
}

TEST_F(send_path, a_buffer_with_other_head_room_is_copied)
{
    start();
    // One header byte in front of the payload must leave 12 bytes of front room. A head room of 0
    // has no place for the header, and 40 would leave 39.
    for (const std::uint32_t headroom : {0u, 13u, 40u}) {
        ASSERT_TRUE(source->send_buffer(buffer_handle::copy_of(media_packet(33), headroom), {}, 0));
        const std::vector<delivered_packet> packets = consumer.take();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].data, join({{0x04}, media_packet(33)}));
        EXPECT_EQ(packets[0].front_room, 12u);
    }
}

TEST_F(send_path, input_above_the_nominal_rate_is_dropped_until_it_has_been_below_for_five_seconds)
{
    // One payload of 1316 bytes per second is 1316 * 8 = 10'528 bits, so the nominal rate is two
    // payloads per second.
    start({.bitrate = 2 * 10'528, .statistics_flags = true});
    const auto one_second_of = [&](int packets) {
        int taken = 0;
        while (packets-- > 0) taken += source->send_raw(bytes(1316), {});
        time.advance(1s);
        stats();
        return taken;
    };
    EXPECT_EQ(one_second_of(2), 2);
    // The excess shows only once the second is over, so all three payloads still pass. Dropping
    // begins with the next second.
    EXPECT_EQ(one_second_of(3), 3);
    EXPECT_EQ(stats().input.bitrate, 3u * 10'528);
    for (int second = 0; second < 5; ++second) EXPECT_EQ(one_second_of(1), 0);
    EXPECT_EQ(stats().input.dropped_flushes, 5u);
    EXPECT_EQ(one_second_of(1), 1);
    one_second_of(0);
    EXPECT_THAT(consumer.flag_changes,
                ElementsAre(Pair(ts_udp_source_2::above_rate, true), Pair(ts_udp_source_2::above_rate, false),
                            Pair(ts_udp_source_2::no_input, true)));
}

TEST_F(send_path, smoothed_buffers_leave_on_the_smoothers_thread_with_their_tags)
{
    start({.tagged_payloads = true}, {.smoothing_latency_ms = 100});
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_TRUE(source->send_direct(pcr_packet(33, 900 * i), {}, static_cast<int>(i)));
    // The smoother sees only the manual clock, so each poll has to push it forward or nothing
    // would leave.
    ASSERT_TRUE(wait_until([&] {
        time.advance(1ms);
        return consumer.count() == 5;
    }));
    unsigned i = 0;
    for (const delivered_packet& packet : consumer.take()) {
        EXPECT_EQ(packet.data, join({{0x05}, big_endian(i << 3, 1), pcr_packet(33, 900 * i)}));
        ++i;
    }

    // With the clock standing still, the runs of a stream that keeps jumping pile up.
    int taken = 0;
    while (taken < 100 && source->send_raw(pcr_packet(33, 0), {})) ++taken;
    EXPECT_LT(taken, 100) << "a buffer that the smoother refuses is a failed send";
}

TEST_F(send_path, can_be_stopped_from_its_consumer_and_from_outside_in_the_middle_of_sending)
{
    for (int round = 0; round < 20; ++round) {
        // Odd rounds smooth by 10 ms. Rounds 2 and 3 of every four stop the source from inside the
        // consumer, so 20 rounds cover each of the four combinations five times.
        start({}, {.smoothing_latency_ms = round % 2 * 10});
        consumer.answer = [&] { return round % 4 < 2 || source->stop(); };
        std::thread host([&] {
            for (unsigned i = 0; i < 20'000 && source->send_raw(pcr_packet(33, 90 * i), {}); ++i) {
            }
        });
        // An EXPECT, because leaving the test here would destroy a thread that was not joined and
        // end the process.
        EXPECT_TRUE(wait_until([&] {
            time.advance(5ms);
            return consumer.count() > 0;
        }));
        // Stopping makes the next send fail, which ends the host's loop and lets the join return.
        source->stop();
        host.join();
        // Empties the record, or the next round would find a count above zero before its own first
        // packet.
        consumer.take();
    }
}

}  // namespace
}  // namespace vemo::test
