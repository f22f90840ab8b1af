// The source as a receiver, over loopback sockets. The test's thread turns the event loop.

#include <netinet/in.h>

#include <deque>
#include <set>

#include "support/process.h"
#include "support/rig/crypto.h"
#include "support/rig/udp_socket.h"
#include "support/wait.h"
#include "ts/source/source_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

/// Sockets on a free port and on the two that go with it for FEC.
std::deque<rig::udp_socket> bind_fec_ports()
{
    // The first socket gets a free port and the others must get that port plus 2 and plus 4. If
    // one of those is taken, its constructor throws, the set is closed at the end of the scope and
    // the search begins again. The result is ordered as media, columns, rows.
    for (;;) {
        std::deque<rig::udp_socket> sockets;
        const std::uint16_t port = sockets.emplace_back().local().port;
        try {
            for (const int above : {2, 4})
                sockets.emplace_back(rig::endpoint{.port = static_cast<std::uint16_t>(port + above)});
            return sockets;
        } catch (const std::system_error&) {
        }
    }
}

// Runs the source on real sockets without a thread of its own: a datagram is received while a test
// turns the event loop, through poll_until or directly.
class network_input : public source_fixture {
protected:
    /// Someone else may take a free port first, so it tries until it has one.
    void listen(ts_udp_source_2::start_options how = {}, const char* local_interface = "127.0.0.1")
    {
        how.local_interface = local_interface;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The probing sockets are temporaries and close at the end of this statement, which
            // frees the ports before start asks for them.
            how.port = bind_fec_ports().front().local().port;
            if (source->start(how)) return;
        }
        // FAIL leaves this function but not the test that called it.
        FAIL() << "could not listen";
    }

    template <class Condition>
    bool poll_until(Condition condition)
    {
        return wait_until([&] {
            io.poll();
            return condition();
        });
    }
};

TEST_F(network_input, repairs_the_rtp_of_ffmpeg_with_its_row_and_column_fec)
{
    const bytes key = random_bytes(16);
    // The key has to be in place before listen starts the source, so that the first packet is
    // encrypted too.
    make({.mode = ts_input_mode::rtp_with_fec});
    ASSERT_TRUE(source->set_encryption(key, "aes128"));
    listen({.pool = std::make_shared<chunked_buffer_pool>(chunked_buffer_pool::options{.name = "test"})});

    // ffmpeg cannot be slowed down to suit a loaded machine, so its packets are recorded and then replayed in
    // the order in which it sends them: a row after its last packet, the columns spread over the next block.
    std::deque<rig::udp_socket> link = bind_fec_ports();
    std::vector<bytes> recorded[3];
    const process ffmpeg(
        "ffmpeg -v error -nostdin -re -f lavfi -i testsrc2=s=320x180:r=25:d=20 -c:v mpeg2video -bf 0 "
        "-q:v 2 -g 1 -f rtp_mpegts -fec prompeg=l=5:d=10 rtp://127.0.0.1:" +
        std::to_string(link[0].local().port));
    // Ten blocks of 5 by 10 packets. Each block adds five column packets and ten row packets,
    // which gives the 50 and 100 awaited below.
    constexpr std::size_t count = 500;
    ASSERT_TRUE(wait_until([&] {
        for (std::size_t i = 0; i < 3; ++i)
            link[i].receive(
                [&](const rig::endpoint&, byte_view datagram) { recorded[i].push_back(copy(datagram)); });
        return recorded[0].size() >= count && recorded[1].size() >= count / 10 &&
               recorded[2].size() >= count / 5;
    })) << ffmpeg.output();

    // In the block that starts at 250, these lie in two rows and in the same two columns. Each of
    // those rows and columns lacks two packets, so neither kind of parity can repair any of them.
    const std::set<std::size_t> square{261, 262, 266, 267};
    // The others can be repaired. For instance, 213 to 217 leave two gaps in one row and three in
    // the next, but fall into five different columns, while 163 and 188 share a column and are
    // alone in their rows.
    std::set<std::size_t> dropped{117, 163, 188, 213, 214, 215, 216, 217, 320};
    dropped.insert(square.begin(), square.end());

    const rig::udp_socket sender;
    std::uint64_t forwarded = 0;
    const auto forward = [&](std::size_t stream, std::size_t index) {
        sender.send({.port = static_cast<std::uint16_t>(source->get_port() + 2 * stream)},
                    recorded[stream][index]);
        ++forwarded;
        // Running one handler for each datagram keeps the source in step with the sender, so
        // nothing piles up in the socket buffers and the order across the three ports holds.
        io.run_one_for(10s);
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (!dropped.contains(i)) forward(0, i);
        // At i = 5 this sends row 0, which covers packets 0 to 4.
        if (i >= 5 && i % 5 == 0) forward(2, i / 5 - 1);
        // At i = 50 this sends column 0 of the first block, at i = 60 column 1, and at i = 100 the
        // first column of the second block.
        if (i >= 50 && i % 10 == 0) forward(1, i / 10 - 5);
    }
    ASSERT_TRUE(poll_until([&] { return stats().input.packets == forwarded; }));

    rig::packet_cipher cipher(key);
    std::size_t next = 0;
    for (delivered_packet& packet : consumer.take()) {
        // Skipping the unrepaired packets moves next on, and a packet that follows such a gap must
        // be marked: here 263 and 268.
        const std::size_t after_last = next;
        while (square.contains(next)) ++next;
        // One leading byte and a five-byte nonce come before the payload. The mask keeps the low
        // 40 bits of the eight bytes loaded from behind the leading byte.
        const byte_span payload = byte_span(packet.data).subspan(6);
        cipher.apply(load_le<std::uint64_t>(&packet.data[1]) & 0xFF'FFFF'FFFF, payload);
        // The cipher has worked in place, so the payload is now clear and must equal the recorded
        // datagram without its 12-byte RTP header. The extra buffer has carried the same clear
        // data all along.
        ASSERT_EQ(copy(payload), copy(byte_view(recorded[0][next]).subspan(12))) << next;
        EXPECT_EQ(packet.extra, copy(payload));
        EXPECT_EQ(packet.discontinuity, next != after_last) << next;
        ++next;
    }
    // The last packets may still be waiting for parity, so the test asks for enough to be past the
    // last drop, 320.
    EXPECT_GT(next, 350u);
    // Repaired packets count as lost on the network too: 13 lost, 9 recovered, 4 not.
    EXPECT_EQ(stats().network.lost, dropped.size());
    EXPECT_EQ(stats().fec.recovered, dropped.size() - square.size());
    EXPECT_EQ(stats().fec.unrecovered, square.size());
}

TEST_F(network_input, reordered_rtp_comes_out_in_order)
{
    make({.mode = ts_input_mode::rtp});
    listen();
    const rig::udp_socket sender;
    std::vector<bytes> expected;
    for (unsigned i = 0; i < 32; ++i) {
        expected.push_back(media_packet(33, i));
        // The first packets arrive as 1, 0, 3, 2 and later ones as 7, 6, 5, 4, so even the very
        // first comes after its successor. The sequence numbers wrap at packet 16.
        const unsigned shuffled = i < 4 ? i ^ 1 : i ^ 3;
        sender.send({.port = source->get_port()},
                    rtp_packet(65'520 + shuffled, 0, media_packet(33, shuffled)));
    }
    ASSERT_TRUE(poll_until([&] { return consumer.count() == 32; }));
    EXPECT_EQ(payloads(), expected);
}

TEST_F(network_input, an_ipv4_sender_on_the_dual_stack_wildcard_gets_the_ipv4_allowance)
{
    make();
    listen({}, "");
    struct {
        const char* from;
        std::size_t fits;
    } const senders[] = {{"127.0.0.1", 1472}, {"::1", 1432}};

    std::uint64_t sent = 0;
    std::vector<std::size_t> expected;
    for (const auto& [from, fits] : senders) {
        if (from == std::string_view("::1") && !rig::has_ipv6()) continue;
        const rig::udp_socket sender({.address = from});
        // The two that fit after the oversized one show that dropping it does not disturb what
        // follows.
        for (const std::size_t size : {fits, fits + 1, fits, fits}) {
            sender.send({.address = from, .port = source->get_port()}, bytes(size, 0x47));
            ++sent;
            if (size == fits) expected.push_back(size);
        }
    }
    // Oversized datagrams count as input although they are not delivered, so the wait is for all
    // that were sent.
    ASSERT_TRUE(poll_until([&] { return stats().input.packets == sent; }));
    std::vector<std::size_t> delivered;
    for (const bytes& payload : payloads()) delivered.push_back(payload.size());
    EXPECT_EQ(delivered, expected);
}

TEST_F(network_input, does_not_start_unless_all_three_ports_are_free)
{
    std::deque<rig::udp_socket> taken = bind_fec_ports();
    const std::uint16_t port = taken.front().local().port;
    // Freeing the first two ports leaves only the third in use, so a source that checked just the
    // media port would start.
    taken.pop_front();
    taken.pop_front();

    make({.mode = ts_input_mode::rtp_with_fec});
    EXPECT_FALSE(source->start({.port = port, .local_interface = "127.0.0.1"}));
    EXPECT_EQ(source->get_status(), status_code::network);
    EXPECT_EQ(source->get_state(), source_state::stopped);
}

TEST_F(network_input, multicast_delivers_from_any_source_or_from_the_one_asked_for)
{
    const char* group = "239.255.77.1";
    const auto send_from = [&](const char* address, const bytes& datagram) {
        const rig::udp_socket sender({.address = address});
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        // Sends through the loopback interface, the one on which the source joins the group.
        ASSERT_EQ(setsockopt(sender.descriptor(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback),
                  0);
        sender.send({group, source->get_port()}, datagram);
    };
    for (const bool specific : {false, true}) {
        make({.filter_by_source = specific});
        listen({.listen_address = group, .source_address = specific ? "127.0.0.1" : ""});
        EXPECT_EQ(source->description(), group + (":" + std::to_string(source->get_port())) + "@127.0.0.1");

        // The unwanted sender goes first. If the filter let it through, its packet would be there
        // by the time the wanted one ends the wait.
        send_from("127.0.0.2", media_packet(2));
        send_from("127.0.0.1", media_packet(1));
        std::vector<bytes> expected{media_packet(1)};
        if (!specific) expected.push_back(media_packet(2));
        ASSERT_TRUE(poll_until([&] { return consumer.count() >= expected.size(); }));
        EXPECT_THAT(payloads(), testing::UnorderedElementsAreArray(expected));
    }
}

TEST_F(network_input, is_released_after_a_stop_from_within_or_from_another_thread)
{
    for (const bool from_within : {true, false}) {
        make();
        listen();
        // Stopping from within happens in the middle of a delivery, on the thread of the event
        // loop.
        consumer.answer = [&] { return !from_within || source->stop(); };
        const rig::udp_socket sender;
        for (int i = 0; i < 50; ++i) sender.send({.port = source->get_port()}, null_packet());

        // run() returns when no work is left, so the join below would hang if a stopped source
        // kept an operation pending.
        std::thread loop([&] { io.run(); });
        EXPECT_TRUE(wait_until([&] { return consumer.count() > 0; }));
        if (!from_within) source->stop();
        // Counted once the source has been stopped; the same number after the join means that
        // nothing was delivered later.
        const std::size_t delivered = consumer.count();
        loop.join();
        // An event loop that has run out of work must be restarted before the next round can use
        // it.
        io.restart();

        EXPECT_EQ(consumer.take().size(), delivered);
        // The fixture's own pointer is the last one, so no handler still holds the source.
        EXPECT_EQ(source.use_count(), 1);
    }
}

}  // namespace
}  // namespace vemo::test
