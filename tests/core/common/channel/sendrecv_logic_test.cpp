/*
 * Feeds a channel datagrams written in hexadecimal and compares what it puts on the wire with what
 * it tells its owner. Outgoing packets land in a list inside the subclass that replaces the wire,
 * and calls to the owner land in a second list. Reading either list empties it, so an expectation
 * covers just what happened since the last reading. Time comes from a manual clock that run_for
 * moves while it polls the event loop, which makes resends and timeouts a matter of steps.
 * Expected packets read as type, kind, sequence and stream id, the last two little-endian, and
 * then the message.
 */
#include "core/common/channel/sendrecv_logic.h"

#include "core/common/channel/session_key.h"
#include "core/common/runtime/fragment_list.h"
#include "recording_owner.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

namespace vemo::test {
namespace {

/// A channel whose wire is a list of datagrams in hexadecimal.
class wired_logic final : public sendrecv_logic {
public:
    using sendrecv_logic::sendrecv_logic;

    std::function<void()> during_send = [] {};
    // The result that the channel sees for a send. The datagram is noted even when this is false,
    // so a test can count failed attempts.
    bool wire_works = true;

    texts take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_sent, {});
    }

private:
    bool send_packet(const buffer_handle& first, const buffer_handle& second,
                     const buffer_handle& third) override
    {
        fragment_list packet;
        // Absent parts are skipped, so a message in one, two or three pieces gives the same text
        // as its joined bytes.
        for (const buffer_handle& part : {first, second, third})
            if (part) packet.append(part);
        return send_packet(packet);
    }

    bool send_packet(const fragment_list& packet) override
    {
        // The hook runs before the lock is taken. It may call into the channel and from there come
        // back here, and std::mutex must not be locked twice by one thread.
        during_send();
        std::lock_guard lock(m_mutex);
        m_sent.push_back(to_hex(packet.flatten(0, 0).bytes()));
        return wire_works;
    }

    // Guards m_sent, since the test with concurrent senders lets two threads send through one
    // channel.
    std::mutex m_mutex;
    texts m_sent;
};

// Removes the spaces that set the header fields apart. "0060 0100 02000000 78563412 a2" is kind 1
// with sequence 2, stream id 0x12345678 and the message a2.
texts datagrams(texts spaced)
{
    for (std::string& hex : spaced) std::erase(hex, ' ');
    return spaced;
}

/// The bytes 0, 1, 2 and so on.
bytes key_of(std::size_t size)
{
    bytes key(size);
    std::iota(key.begin(), key.end(), 0);
    return key;
}

class control_channel : public testing::Test {
protected:
    control_channel() { channel->start(owner); }

    bool receive(const std::string& hex) { return channel->handle_new_packet(packet_of(hex)); }

    // Moves the clock in steps of 50 ms and runs what has become due after each, so 300 ms are six
    // steps. One big jump would give a repeating timer a single chance to fire.
    void run_for(std::chrono::milliseconds span)
    {
        for (; span > 0ms; span -= 50ms) {
            time.advance(50ms);
            // An io_context that has run out of work counts as stopped, and poll would then return
            // at once without running later handlers.
            io.restart();
            io.poll();
        }
    }

    manual_clock time;
    // Declared before the channel, which is built with a reference to it.
    io_context io;
    std::shared_ptr<recording_owner> owner = std::make_shared<recording_owner>();
    std::shared_ptr<wired_logic> channel = std::make_shared<wired_logic>(io);
};

TEST_F(control_channel, numbers_its_packets_and_starts_over_on_restart)
{
    channel->send_control_message(outgoing("a1"), control_kind::notice);
    channel->set_ssrc(0x12345678);
    channel->send_request(outgoing("a2"));
    channel->send_control_message(outgoing("a3"), control_kind::request_once);
    // Notices and both kinds of request draw from one sequence that begins at 1. The stream id is
    // the one in force when the packet is sent, so the first packet still has zero.
    EXPECT_EQ(channel->take(), datagrams({"0060 0000 01000000 00000000 a1", "0060 0100 02000000 78563412 a2",
                                          "0060 0200 03000000 78563412 a3"}));

    channel->restart();
    channel->send_control_message(outgoing("a4"), control_kind::notice);
    // Eleven seconds exceed the ten that a request waits for its reply. Request a2 is neither
    // resent nor reported in that time, so restart has dropped it, while the stream id has
    // survived.
    run_for(11s);
    EXPECT_EQ(channel->take(), datagrams({"0060 0000 01000000 78563412 a4"}));
    EXPECT_EQ(owner->take(), texts{});
}

TEST_F(control_channel, resends_a_request_until_its_reply_which_counts_once)
{
    run_for(300ms);  // The timer is now in its long, idle wait.
    channel->wire_works = false;
    // A failed send returns false, but the request stays pending and is resent like any other.
    EXPECT_FALSE(channel->send_request(outgoing("a1")));
    run_for(450ms);
    // One first send and three resends within 450 ms, all with the same sequence. Had the new
    // request not shortened the idle wait, the resends would come too late.
    EXPECT_EQ(channel->take(), datagrams(texts(4, "0060 0100 01000000 00000000 a1")));

    // Nothing with sequence 2 is pending, so this reply is ignored.
    receive("0060 0300 02000000 00000000 c0");
    // The sequence reads 0x80000001. Its top bit does not take part in the match, so it answers
    // request 1.
    receive("0060 0300 01000080 00000000 c1");
    // Request 1 was settled by c1, so a second reply to it no longer reaches the owner.
    receive("0060 0300 01000000 00000000 c2");
    run_for(11s);
    EXPECT_EQ(owner->take(), texts{"reply c1"});
    EXPECT_EQ(channel->take(), texts{});
}

TEST_F(control_channel, reports_unanswered_requests_in_the_clear_when_their_time_is_up)
{
    channel->set_key(key_of(16));
    channel->send_request(outgoing("a1"));
    // This request brings its own limit of 300 ms, while a1 above has the default of ten seconds.
    channel->send_control_message(outgoing("a2"), control_kind::request, 300ms);
    run_for(300ms);
    EXPECT_EQ(owner->take(), texts{});
    run_for(150ms);
    EXPECT_EQ(owner->take(), texts{"timed out a2"});
    // The steps add up to 300 + 150 + 9550 = 10000 ms, at which a1 is not yet overdue. The next
    // two seconds bring its report, with the message as it was before encryption.
    run_for(9550ms);
    EXPECT_EQ(owner->take(), texts{});
    run_for(2s);
    EXPECT_EQ(owner->take(), texts{"timed out a1"});
}

TEST_F(control_channel, a_request_once_is_neither_resent_nor_missed)
{
    channel->send_control_message(outgoing("a1"), control_kind::request_once);
    channel->send_control_message(outgoing("a2"), control_kind::request_once);
    run_for(9s);
    // After nine seconds the request is still remembered, so its reply gets through. Two seconds
    // later the other one has been forgotten, and c2 is dropped without any timeout report.
    receive("0060 0400 01000000 00000000 c1");
    run_for(2s);
    receive("0060 0400 02000000 00000000 c2");
    EXPECT_EQ(channel->take().size(), 2);
    EXPECT_EQ(owner->take(), texts{"reply c1"});
}

TEST_F(control_channel, answers_each_kind_in_its_own_way)
{
    // How often the owner sees a message that arrives twice, and what goes back. For kind 1 the
    // repeat is answered from memory, so there is one delivery but two equal answers. An answer
    // takes the sequence of the request, here 9, and the stream id of this channel, here 7.
    const struct {
        std::string kind;
        std::size_t deliveries;
        texts answers;
    } cases[] = {
        {"0000", 2, {}},
        {"0100", 1, texts(2, "0060 0300 09000000 07000000 bb")},
        {"0200", 2, texts(2, "0060 0400 09000000 07000000 bb")},
        {"0700", 2, texts(2, "0060 0900 09000000 07000000 bb")},
    };
    channel->set_ssrc(7);
    for (const auto& [kind, deliveries, answers] : cases) {
        // Each kind uses sequence 9 again, so what is remembered for kind 1 must not swallow the
        // messages of kinds 2 and 7.
        for (int repeat = 0; repeat < 2; ++repeat) receive("0060" + kind + "09000000 00000000 a1");
        EXPECT_EQ(owner->take(), texts(deliveries, "message a1")) << kind;
        EXPECT_EQ(channel->take(), datagrams(answers)) << kind;
    }
}

TEST_F(control_channel, a_late_reply_waits_ten_seconds_for_the_repeated_request)
{
    const std::string request = "0060 0100 09000000 00000000 a1";
    channel->send_reply(packet_of(request), outgoing("b1"));
    // The first reply to a request is the one that is kept; b2 is dropped.
    channel->send_reply(packet_of(request), outgoing("b2"));
    run_for(10s);
    EXPECT_EQ(channel->take(), texts{});

    // The repeated request fetches the stored b1, and the owner is not asked again.
    receive(request);
    EXPECT_EQ(channel->take(), datagrams({"0060 0300 09000000 00000000 b1"}));
    EXPECT_EQ(owner->take(), texts{});

    // The reply was stored eleven seconds ago, and its use after ten did not prolong its life. The
    // same request now counts as new.
    run_for(1s);
    receive(request);
    EXPECT_EQ(owner->take(), texts{"message a1"});
}

TEST_F(control_channel, media_passes_untouched_in_both_directions)
{
    channel->set_key(key_of(16));
    fragment_list list;
    list.append(packet_of("04"));
    // The key is set, yet media leaves without header or encryption. An empty first part and an
    // empty list are refused and put nothing on the wire.
    EXPECT_TRUE(channel->send_message_3(packet_of("01"), packet_of("02"), packet_of("03")));
    EXPECT_TRUE(channel->send_message_list(list));
    EXPECT_FALSE(channel->send_message({}, packet_of("05")));
    EXPECT_FALSE(channel->send_message_list({}));
    EXPECT_EQ(channel->take(), (texts{"010203", "04"}));

    receive("0058 0000 00000000 00000000 d1");
    // Eleven bytes, one less than the header needs, so the owner hears nothing of it.
    receive("0058 0000 00000000 000000");
    EXPECT_EQ(owner->take(), texts{"activity d1"});
}

TEST_F(control_channel, stop_leaves_nothing_behind)
{
    // The fixture has already started the channel, and a second start is refused.
    EXPECT_FALSE(channel->start(owner));
    channel->send_request(outgoing("a1"));
    channel->take();
    channel->stop();
    // A restart does not bring a stopped channel back to life, as the refused calls below show.
    channel->restart();

    EXPECT_FALSE(channel->send_request(outgoing("a2")));
    EXPECT_FALSE(channel->send_message(packet_of("01")));
    EXPECT_FALSE(receive("0060 0100 01000000 00000000 a3"));
    // A cancelled timer still has to run its handler once, and the handler gives up its reference
    // to the channel only then. Without this step the second count below could exceed 1.
    run_for(50ms);
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(channel.use_count(), 1) << "the timer is still armed";

    EXPECT_TRUE(channel->start(owner));
    // Long enough for a1 to be resent and to time out, had it outlived the stop.
    run_for(11s);
    EXPECT_EQ(channel->take(), texts{});
    EXPECT_EQ(owner->take(), texts{});
}

// A mutex held during any of these calls would hang the test.
TEST_F(control_channel, the_owner_and_the_wire_may_call_back_in)
{
    channel->during_send = [this] { channel->start(owner); };
    owner->during_call = [this] { channel->send_control_message(outgoing("ee"), control_kind::notice); };
    channel->send_request(outgoing("a1"));
    receive("0060 0300 01000000 00000000 c1");
    // The second arrival is a repeat of kind 1 and is answered from memory, so the owner notes a2
    // once.
    for (int repeat = 0; repeat < 2; ++repeat) receive("0060 0100 01000000 00000000 a2");
    receive("0058 0000 00000000 00000000 d1");

    // Both requests are due at the same time. The report of a3 stops the channel, and after that
    // a4 must not be reported.
    owner->during_call = [this] { channel->stop(); };
    channel->send_request(outgoing("a3"));
    channel->send_request(outgoing("a4"));
    run_for(11s);
    EXPECT_EQ(owner->take(), (texts{"reply c1", "message a2", "activity d1", "timed out a3"}));
    EXPECT_EQ(channel.use_count(), 1);
}

// A V2_PAUSE behind the check field, as `openssl enc` encrypts it with the nonce 0x0504030201.
const std::string pause = "1e114abf0c00000068000000";
// The same message under each key length. Each text is 14 bytes, two for the check field and
// twelve for the message.
const std::pair<std::size_t, std::string> pause_by_key_size[] = {
    {16, "b217d8975c88fa70e794e7132990"},
    {24, "bd2104b5f113d362bc4d2fe75351"},
    {32, "2f10b38d17cbc1d7a5997cfc3903"},
};
// The type 0063 marks an encrypted packet, where a plain one has 0060. The five bytes of the nonce
// follow the header in the clear.
const std::string encrypted_request = "0063 0200 09000000 00000000 0102030405";

TEST_F(control_channel, speaks_the_cipher_that_the_key_length_chooses)
{
    for (const auto& [key_size, ciphertext] : pause_by_key_size) {
        channel->set_key(key_of(key_size));
        EXPECT_TRUE(receive(encrypted_request + ciphertext));
        EXPECT_EQ(owner->take(), texts{"message " + pause});

        // Besides setting the sequence back to 1, this forgets the requests already answered.
        // Otherwise request 1 of the second round would pass for a repeat of the first and never
        // reach the owner.
        channel->restart();
        channel->send_request(outgoing("a1"));
        const texts sent = channel->take();
        ASSERT_EQ(sent.size(), 2);
        // The answer to the request above, with its sequence 9. It is encrypted because the
        // request was.
        EXPECT_TRUE(sent[0].starts_with("0063040009000000"));
        EXPECT_TRUE(sent[1].starts_with("0063010001000000"));

        // Decryption has just been shown right, so it can judge what was encrypted.
        receive(sent[1]);
        EXPECT_EQ(owner->take(), texts{"message a1"});
        channel->take();
    }
}

TEST_F(control_channel, drops_what_it_cannot_decrypt)
{
    const log_capture log;
    const std::string ciphertext = pause_by_key_size[0].second;
    EXPECT_FALSE(receive(encrypted_request + ciphertext)) << "no key";

    channel->set_key(key_of(32));
    // With the wrong key the check field does not come out right, and the packet is dropped.
    EXPECT_FALSE(receive(encrypted_request + ciphertext));
    EXPECT_TRUE(log.contains("sendrecv_logic::handleReceive - crypto magic error"));

    channel->set_key(key_of(16));
    // Twelve bytes of header, five of nonce and one of ciphertext make the 18 of the log line, one
    // too few for the check field.
    EXPECT_FALSE(receive(encrypted_request + ciphertext.substr(0, 2)));
    EXPECT_TRUE(log.contains("insufficient size of encrypted packet. size=18"));
    EXPECT_EQ(owner->take(), texts{});

    // With both bytes of the check field the packet is complete, and its message is empty.
    EXPECT_TRUE(receive(encrypted_request + ciphertext.substr(0, 4)));
    EXPECT_EQ(owner->take(), texts{"message "});
}

TEST_F(control_channel, a_key_stays_until_it_is_emptied_and_plain_requests_get_plain_answers)
{
    channel->set_key(key_of(16));
    // No cipher takes a key of 20 bytes, so the call changes nothing and the key of 16 stays in
    // use.
    channel->set_key(key_of(20));
    EXPECT_TRUE(receive(encrypted_request + pause_by_key_size[0].second));
    channel->take();

    // The answer follows the request and not the key: this one came in the clear, so its answer
    // leaves in the clear although a key is set.
    receive("0060 0200 09000000 00000000 a1");
    channel->set_key({});
    channel->send_request(outgoing("a2"));
    EXPECT_EQ(channel->take(),
              datagrams({"0060 0400 09000000 00000000 bb", "0060 0100 01000000 00000000 a2"}));
}

TEST_F(control_channel, concurrent_senders_share_no_sequence_and_no_nonce)
{
    constexpr int rounds = 300;
    const auto other = std::make_shared<wired_logic>(io);
    other->start(owner);
    const auto send = [](wired_logic* through) {
        for (int i = 0; i < rounds; ++i) {
            // The key switches between two lengths but is never emptied, so every packet is
            // encrypted and has a nonce at the same place.
            through->set_key(key_of(i % 2 ? 16 : 32));
            through->set_ssrc(i);
            // A request of this kind is sent once and not reported when it expires, so the number
            // of datagrams is exact and the senders cause no calls to the owner, which has no
            // lock.
            through->send_control_message(outgoing("a1"), control_kind::request_once);
        }
    };
    {
        // The threads join at the end of this block, before the lists are read.
        const std::jthread senders[] = {std::jthread(send, channel.get()), std::jthread(send, channel.get()),
                                        std::jthread(send, other.get())};
        for (int i = 0; i < rounds; ++i) {
            // Receives under a changing key while the others send. Kind 0 gets no answer, so it
            // adds nothing to the count.
            receive("0063 0000 09000000 00000000 0102030405" + pause_by_key_size[0].second);
            run_for(50ms);
        }
    }

    std::set<std::string> sequences;
    std::set<std::string> nonces;
    for (const std::string& packet : channel->take()) {
        // Two hexadecimal digits make a byte: the sequence is bytes 4 to 7, the nonce bytes 12 to
        // 16.
        sequences.insert(packet.substr(8, 8));
        nonces.insert(packet.substr(24, 10));
    }
    for (const std::string& packet : other->take()) nonces.insert(packet.substr(24, 10));
    // The two threads on one channel need 600 different sequences. Nonces must differ across both
    // channels, 900 in all, since both use the same keys.
    EXPECT_EQ(sequences.size(), 2 * rounds);
    EXPECT_EQ(nonces.size(), 3 * rounds);
}

TEST(session_key, is_opened_with_the_digest_of_the_secret)
{
    bytes data(16);
    EXPECT_FALSE(derive_key_and_crypt(data, bytes(15), bytes_of("abc")));
    // The data is worked on in place, so the buffer passed in holds the result.
    ASSERT_TRUE(derive_key_and_crypt(data, bytes(16), bytes_of("abc")));
    EXPECT_EQ(to_hex(data), "574301bfb06233fdd61a5a10b458ec2c");
}

}  // namespace
}  // namespace vemo::test
