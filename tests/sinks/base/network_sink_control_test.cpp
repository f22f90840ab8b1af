/*
 * Checks how a network sink answers its server: status reports, pause and resume, migration to
 * another stream, and multicast. The fixture plays the server; ask hands the sink a message and
 * gives back its reply, while report does the same for a status report and decodes the answer.
 * Decisions that belong to the owner come from the fixture's listener, which refuses unless a test
 * changes it. Report figures are running totals, so what the sink derives from one report depends
 * on those before it.
 */
#include "core/common/protocol/event_flag_listener.h"
#include "core/common/protocol/session_messages.h"
#include "sinks/base/sink_fixture.h"

namespace vemo::test {
namespace {

using network_sink_reports = sink_fixture;
using network_sink_messages = sink_fixture;
using testing::ElementsAre;
using testing::SizeIs;

TEST_F(network_sink_reports, are_answered_only_when_connected_and_as_long_as_the_server_understands)
{
    sink->attach(channel);
    EXPECT_EQ(ask(rig::report{}.encode()), bytes{});
    sink->accept(ssrc, 1000);

    send();
    send();
    request_resend(1);
    request_resend(9);
    const rig::sender_statistics answer = report({});
    // Two packets and one resend: a resend also counts as a packet and in the bytes sent. Packet 9
    // was never sent, so it can only be counted as not stored.
    EXPECT_EQ(answer.packets, 3u);
    EXPECT_EQ(answer.bytes_sent, 3u * 1329);
    EXPECT_EQ(answer.resent, 1u);
    EXPECT_EQ(answer.not_stored, 1u);

    bytes keepalive = rig::report{}.encode();
    // Bytes 12 and 13 of the report carry the server's build number, little-endian. From 7955 on
    // the answer is nine bytes longer, the last five of them a bucket number and a count of pids.
    store_le<std::uint16_t>(&keepalive[12], 7954);
    EXPECT_THAT(ask(keepalive), SizeIs(139));
    store_le<std::uint16_t>(&keepalive[12], 7955);
    EXPECT_THAT(ask(keepalive), SizeIs(148));
}

TEST_F(network_sink_reports, give_the_loss_among_first_transmissions)
{
    connect();
    const auto loss_after = [&](const rig::report& figures) {
        report(figures);
        return received().loss_times_1000;
    };
    // The unit is a thousandth of a percent: 5 lost of 100 give 5000.
    EXPECT_EQ(loss_after({.received = 95, .dropped = 5}), 5000u);
    // Against the report before, 120 more arrived, but 10 were resends and 20 were FEC. That
    // leaves 90 first transmissions and 10 drops, so 10 %.
    EXPECT_EQ(loss_after({.received = 215, .dropped = 15, .resends = 10, .fec_packets = 20}), 10'000u);
    // Now 5 more arrived against 10 more resends. With the 5 drops that makes 5 - 10 + 5 = 0 first
    // transmissions, and the loss must come out as 0 instead of a division by zero.
    EXPECT_EQ(loss_after({.received = 220, .dropped = 20, .resends = 20, .fec_packets = 20}), 0u);
    // A late packet takes back a drop.
    EXPECT_EQ(loss_after({.received = 320, .dropped = 19, .resends = 20, .fec_packets = 20}), 0u);
    EXPECT_EQ(received().drop_deficit, 20u);
    EXPECT_EQ(received().report_count, 4u);
}

TEST_F(network_sink_reports, give_the_smallest_of_three_round_trips)
{
    connect();
    // No packet has been sent yet, so this value is answered but does not enter the three that are
    // compared below.
    EXPECT_EQ(report({.echoed_time = 5}).rtt_ms, 5u);
    EXPECT_EQ(received().rtt_ms, 0u);

    // The stream is at 1'009'000 ticks once 100 ms have passed.
    send(source_packet(unit), 1'000'000);
    clock.advance(100ms);
    std::vector<std::uint32_t> reported;
    for (const std::uint32_t ticks_behind : {900'000, 3600, 900, 2700, 4500, 5400, 100})
        reported.push_back(report({.echoed_time = 1'009'000 - ticks_behind}).rtt_ms);
    // At 90 ticks per millisecond the single values are 10 s, cut to 2000 ms, then 40, 10, 30, 50,
    // 60 and about 1 ms, raised to 5. Each answer is the smallest of the last three: the 10 holds
    // for three reports, and then 30 is the least of 30, 50 and 60.
    EXPECT_THAT(reported, ElementsAre(2000, 40, 10, 10, 10, 30, 5));
    EXPECT_EQ(received().rtt_ms, 5u);
}

TEST_F(network_sink_reports, the_round_trip_survives_a_change_of_stream)
{
    connect();
    send(source_packet(unit), 1'000'000);
    sink->set_stream_text("cam2");
    send(source_packet(unit), 50);
    send(source_packet(unit), 9050);
    // The new stream's 50 continues where the old one stood, at 1'000'000. Its 9050 is then 9000
    // ticks later, which is 100 ms.
    EXPECT_EQ(report({.echoed_time = 1'000'000}).rtt_ms, 100u);
}

TEST_F(network_sink_reports, raise_the_event_flags_once_the_session_has_settled)
{
    // Notes each change with the second in which it came; the loop below counts that second up in
    // the observer itself.
    struct observer : event_flag_listener {
        void on_sink_flag_set(const std::shared_ptr<data_sink>&, std::uint32_t bit) override
        {
            note("+", bit);
        }
        void on_sink_flag_cleared(const std::shared_ptr<data_sink>&, std::uint32_t bit) override
        {
            note("-", bit);
        }
        void note(const char* sign, std::uint32_t bit)
        {
            changes += std::to_string(second) + ":" + sign + std::to_string(bit) + " ";
        }
        int second = 0;
        std::string changes;
    } flags;
    sink->set_flag_listener(&flags);
    // A limit of 2 packets a second, so the three sent below are too many.
    sink->m_max_packet_rate = 2;
    connect();

    // Too fast for 12 s and then silent; one packet is lost in the third second.
    for (flags.second = 1; flags.second <= 18; ++flags.second) {
        for (int i = 0; i < 3 && flags.second <= 12; ++i) send();
        clock.advance(1s);
        report({.lost = flags.second >= 3});
    }
    // Bit 3 follows the loss at once and falls five seconds later. Bit 2 stands for the rate and
    // appears only in second 11, although the rate was too high from the start. In second 17, five
    // after the last packet, it gives way to bit 1, which marks the silence.
    EXPECT_EQ(flags.changes, "3:+3 8:-3 11:+2 17:+1 17:-2 ");
}

TEST_F(network_sink_reports, carry_the_counts_of_the_last_bucket_by_pid)
{
    connect();
    // The bucket is the timestamp shifted right by 20 bits. The first two packets fall into bucket
    // 5, and the third opens bucket 6, which makes 5 the last complete one.
    for (const std::uint32_t timestamp : {5u << 20, 5u << 20, 6u << 20})
        send(source_packet(unit), timestamp, buffer_handle::copy_of(unit));

    const bytes answer = ask(rig::report{}.encode());
    const std::uint32_t pid = load_be<std::uint16_t>(&unit[1]) & 0x1FFF;
    // One entry holds the pid in its upper 13 bits and the count in the lower 19. Two units of
    // seven TS packets make 14.
    EXPECT_EQ(bytes_from(answer, 143), rig::writer().u32(5).u8(1).u32(pid << 19 | 14).data());
}

TEST_F(network_sink_messages, pause_holds_until_the_owner_grants_a_resume)
{
    connect();
    EXPECT_EQ(ask(rig::make_message(rig::message_id::pause)), rig::make_reply(rig::message_id::pause));
    EXPECT_EQ(status_of(ask(rig::make_message(rig::message_id::resume))), 4u);
    // While paused, sending still reports success, though nothing goes out.
    EXPECT_TRUE(send());
    EXPECT_THAT(media(), SizeIs(0));

    listener->grants_resume = true;
    EXPECT_EQ(ask(rig::make_message(rig::message_id::resume)), rig::make_reply(rig::message_id::resume));
    send();
    EXPECT_THAT(media(), SizeIs(1));
}

TEST_F(network_sink_messages, one_that_is_shorter_than_its_header_is_dropped)
{
    connect();
    const bytes whole = rig::make_disconnect(14);
    // Tries every length from 0 to 13 bytes behind the 12-byte packet header. A whole disconnect
    // would end the session, so a cut one that was acted on would show in the state.
    for (std::size_t size = 0; size < 14; ++size) {
        bytes packet = server.seal(whole, rig::message_kind::notice, ssrc);
        packet.resize(12 + size);
        receive(packet);
    }
    EXPECT_EQ(sink->state(), sink_state::connected);
}

// The distance counts from the byte behind its own field to the name, so 4 steps over the new
// ssrc. The length of 5 is one more than the letters of the name. Other values let a test point
// outside the message.
bytes migrate_request(std::uint16_t name_length, std::uint8_t name_distance, std::uint32_t new_ssrc)
{
    return rig::make_message(V2_MIGRATE_REQUEST, rig::writer()
                                                     .u32(1)
                                                     .u8(2)
                                                     .u32(0xAABB)
                                                     .u8(0xCC)
                                                     .u16(name_length)
                                                     .u8(name_distance)
                                                     .u32(new_ssrc)
                                                     .raw(bytes_of("cam2")));
}

TEST_F(network_sink_messages, a_migration_changes_the_stream_id_and_the_source)
{
    connect();
    listener->decide_migration = [](const migrate_request_msg& request) {
        return migrate_decision{.accepted = request.name == "cam2", .reply_value = 0x77, .source_ssrc = 9};
    };
    // The reply holds the status, the listener's value, and then 0xAABB and 0xCC returned as they
    // came in the request.
    EXPECT_EQ(bytes_from(ask(migrate_request(5, 4, 0x5566)), 12), from_hex("00000000 77000000 bbaa0000 cc"));

    // This packet comes from the former source and is filtered out, so the single one that leaves
    // is that of source 9.
    send();
    sink->send_data(source_packet(unit), {}, {.source_ssrc = 9});
    ASSERT_THAT(media(), SizeIs(1));
    EXPECT_EQ(rig::reader(media()[0], 8).u32(), 0x5566u);
    EXPECT_EQ(channel->get_ssrc(), 0x5566u);
}

TEST_F(network_sink_messages, a_migration_that_is_refused_or_malformed_says_so)
{
    connect();
    EXPECT_EQ(bytes_from(ask(migrate_request(5, 4, 1)), 12), from_hex("04000000 00000000 bbaa0000 cc"));

    listener->decide_migration = [](const migrate_request_msg&) {
        return migrate_decision{.accepted = true};
    };
    // Neither a length of 1024 nor a distance of 200 fits into the message, so the status is 1
    // although the listener would accept.
    EXPECT_EQ(status_of(ask(migrate_request(1024, 4, 2))), 1u);
    EXPECT_EQ(status_of(ask(migrate_request(5, 200, 3))), 1u);
    // The new ssrc takes effect even when the name cannot be read.
    EXPECT_EQ(sink->get_ssrc(), 3u);

    // This one ends before the ssrc field, so the earlier value stays.
    EXPECT_EQ(status_of(ask(rig::make_message(V2_MIGRATE_REQUEST, rig::writer().u32(1)))), 1u);
    EXPECT_EQ(sink->get_ssrc(), 3u);
}

TEST_F(network_sink_messages, under_multicast_only_resends_leave)
{
    // The request waits for the channel, and takes the old form because the server's version is unknown.
    ASSERT_TRUE(sink->configure_multicast({.address = "239.1.1.1", .port = 5000, .pinned = true}));
    connect();
    EXPECT_THAT(messages(V2_MULTICAST_CONFIG), ElementsAre(SizeIs(78)));

    // Sending succeeds, but the media are left to the multicast group, so none go out on this
    // channel. A resend goes to one receiver and still does.
    EXPECT_TRUE(send());
    request_resend(0);
    EXPECT_THAT(media(), SizeIs(0));
    EXPECT_THAT(sent(rig::is_resend), SizeIs(1));
    EXPECT_EQ(sink->multicast_state(), multicast_mode::configured);
    // A report of received packets is what moves the state from configured to receiving.
    report({.received = 1});
    // The configuration is pinned, so the server's request to stop is refused and the state stays.
    EXPECT_EQ(status_of(ask(rig::make_message(V2_MULTICAST_STOP))), 4u);
    EXPECT_EQ(sink->multicast_state(), multicast_mode::receiving);

    // With this server version known, the configuration goes out as the other message type. It is
    // not pinned, so the stop below is granted and media flow on the channel again.
    sink->m_remote_version = {1, 9, 0, 19096};
    ASSERT_TRUE(sink->configure_multicast({.address = "239.1.1.2", .port = 5000}));
    EXPECT_THAT(messages(V2_MULTICAST_TARGET), SizeIs(1));
    EXPECT_EQ(status_of(ask(rig::make_message(V2_MULTICAST_STOP))), 0u);
    send();
    EXPECT_THAT(media(), SizeIs(1));

    sink->configure_multicast({.already_configured = true});
    // The server answers the configuration with a status other than 0, which switches multicast
    // off.
    ask(rig::make_message(V2_MULTICAST_CONFIG, rig::writer().u32(1)));
    EXPECT_EQ(sink->get_multicast_mode(), multicast_mode::off);
}

}  // namespace
}  // namespace vemo::test
