/*
 * Tests what sessions do with records whichever role they have: splitting flights into datagrams,
 * size limits, reordering, refusing bad input and use from two threads. Most tests call connect
 * and then pass records from encrypt to receive by hand, which lets them drop, swap, cut or repeat
 * single ones.
 */
#include "dtls_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using dtls_handler_test = dtls_fixture;

TEST_F(dtls_handler_test, cuts_a_long_flight_only_between_records)
{
    // Eighty names of 46 characters are 3680 bytes, more than two datagrams of 1400 can hold.
    const std::vector<std::string> many_names(80, "a-name-that-makes-the-certificate-long.example");
    ASSERT_TRUE(start_server(self_signed_identity({.dns_names = many_names})));
    start_client();
    carry(*client, *server);

    EXPECT_GE(server->outbox.size(), 3U);
    for (const bytes& datagram : server->outbox) {
        EXPECT_LE(datagram.size(), 1400U);
        // Walks from record to record: 13 bytes of header, whose last two give the length of what
        // follows. A record of 100 bytes moves end by 113. The walk ends exactly at the datagram's
        // size only if no record is cut.
        std::size_t end = 0;
        while (end + 13 <= datagram.size()) end += 13 + load_be<std::uint16_t>(&datagram[end + 11]);
        EXPECT_EQ(end, datagram.size());
    }
    exchange();
    EXPECT_EQ(client->completions, 1);
}

TEST_F(dtls_handler_test, sends_a_packet_whole_or_not_at_all)
{
    connect();
    const std::string largest(1500, 'x');  // Its record does not fit the owner's buffer.
    server->receive(client->encrypt(largest));
    EXPECT_THAT(client->encrypt(largest + 'x'), IsEmpty());

    // The refusal above must not harm the session: the next packet still has to pass.
    const bytes record = client->encrypt("in the clear?");
    EXPECT_EQ(text_of(record).find("clear"), std::string_view::npos);
    server->receive(record);
    EXPECT_THAT(server->delivered, ElementsAre(largest, "in the clear?"));
}

TEST_F(dtls_handler_test, releases_held_records_when_a_gap_closes_or_has_lasted_100_ms)
{
    connect();
    std::vector<bytes> records;
    for (const char* text : {"0", "1", "2", "3", "4", "5", "6", "7"})
        records.push_back(server->encrypt(text));

    // 3 and 2 are held until 1 closes the gap.
    for (const int index : {0, 3, 2, 1}) client->receive(records[index]);
    EXPECT_THAT(std::exchange(client->delivered, {}), ElementsAre("0", "1", "2", "3"));

    // Record 4 never arrives. 5 and 6 wait for it through 99 ms and are released by the next one;
    // 7 then follows without a wait.
    for (const int index : {5, 6}) client->receive(records[index]);
    advance(99ms);
    EXPECT_THAT(client->delivered, IsEmpty());
    advance(1ms);
    EXPECT_THAT(client->delivered, ElementsAre("5", "6"));
    client->receive(records[7]);
    EXPECT_THAT(client->delivered, ElementsAre("5", "6", "7"));

    advance(4s);
    EXPECT_EQ(client->expiries, 0);
}

TEST_F(dtls_handler_test, delivers_every_record_of_a_datagram)
{
    connect();
    bytes datagram = server->encrypt("first");
    std::ranges::copy(server->encrypt("second"), std::back_inserter(datagram));
    client->receive(datagram);
    EXPECT_THAT(client->delivered, ElementsAre("first", "second"));
}

TEST_F(dtls_handler_test, drops_cut_forged_replayed_and_plain_datagrams_and_goes_on)
{
    connect();
    const bytes record = client->encrypt("genuine");
    for (std::size_t size = 1; size < record.size(); ++size) server->receive(byte_view(record).first(size));
    // The forged record has the same sequence number as the genuine one. Refusing it must not mark
    // the number as seen, or the genuine record would be dropped below as a replay.
    bytes forged = record;
    forged.back() ^= 1;
    server->receive(forged);
    server->receive(bytes_of("plain"));
    EXPECT_THAT(server->delivered, IsEmpty());

    server->receive(record);
    server->receive(record);
    server->receive(client->encrypt("next"));
    EXPECT_THAT(server->delivered, ElementsAre("genuine", "next"));
}

TEST_F(dtls_handler_test, can_be_sent_through_and_stopped_while_the_loop_receives)
{
    connect();
    std::vector<bytes> sent;
    {
        // Only this thread writes to sent. The end of the block joins it, so the records are read
        // after the last write.
        const std::jthread host([&] {
            for (int count = 0; count < 200; ++count) sent.push_back(client->encrypt("media"));
            client->session->stop();
        });
        for (int count = 0; count < 200; ++count) {
            const bytes report = server->encrypt("report");
            // One report in ten is lost, so the client holds records and runs its timer while the
            // other thread sends.
            if (count % 10 != 5) client->receive(report);
            advance(5ms);
        }
    }
    for (const bytes& record : sent) server->receive(record);
    EXPECT_EQ(server->delivered, std::vector<std::string>(200, "media"));
}

}  // namespace
}  // namespace vemo::test
