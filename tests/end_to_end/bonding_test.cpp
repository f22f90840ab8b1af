// One stream over several links. The links are addresses of the loopback interface, and a second thread reads
// the statistics all through every test.

#include "end_to_end/host.h"
#include "support/certificates.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <set>

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The last digits follow the order of nics, starting at 2, and one test turns an address into its
// link index by taking '2' from the last character.
constexpr const char* first = "127.0.0.2";
constexpr const char* second = "127.0.0.3";
constexpr const char* third = "127.0.0.4";
/// Reserved for documentation, so no machine has it and no socket can be bound to it.
constexpr const char* absent = "192.0.2.1";

// A snapshot of one link, taken on construction. The result tells whether the index was accepted:
// with three links, 0 to 2 are valid and 3 gives VEMO_ERROR.
struct link_stats : stream_stats {
    link_stats(const host& sender, int link)
    {
        result = vemo_get_bonded_stats(sender.handle, link, &status, &net, &ec);
    }
};

// The sender connects to the lossy link in front of the receiver, so a test can cut, delay or drop
// the traffic of one link by its local address. What the receiver records under that address then
// shows which link carried what.
class bonding : public testing::Test {
protected:
    explicit bonding(rig::receiver_options options = {}) : server(std::move(options))
    {
        sender.config.fec_overhead = 20;
        sender.config.compressed = 0;
    }

    vemo_result open(const vemo_encoder_control* encoder = nullptr)
    {
        // Set at the open and not in the constructor, since tests assign a new list to nics first,
        // which could leave an earlier pointer dangling.
        sender.config.local_nics = nics.data();
        sender.config.num_local_nics = static_cast<std::int32_t>(nics.size());
        const vemo_result result = sender.open(encoder);
        if (result != VEMO_OK) return result;

        // Started only after a successful open, because it needs a live handle. It asks for links
        // 0 to 3, so with three interfaces or fewer it also keeps asking for one that does not
        // exist.
        monitor = std::jthread([this](const std::stop_token& stop) {
            for (int link = 0; !stop.stop_requested(); link = (link + 1) % 4) {
                sender.stats();
                link_stats{sender, link};
                std::this_thread::sleep_for(1ms);
            }
        });
        return result;
    }

    [[nodiscard]] bool all_connected() const
    {
        return wait_until([&] {
            for (int link = 0; link < std::ssize(nics); ++link)
                if (link_stats(sender, link).status.state != VEMO_STATE_CONNECTED) return false;
            return true;
        });
    }

    [[nodiscard]] bool open_all(const vemo_encoder_control* encoder = nullptr)
    {
        return open(encoder) == VEMO_OK && all_connected();
    }

    vemo_result update(std::vector<vemo_local_nic> wanted)
    {
        const vemo_result result =
            vemo_update_local_ips(sender.handle, wanted.data(), static_cast<std::int32_t>(wanted.size()));
        // Follows the library only when the change was accepted, since all_connected counts the
        // links by this list.
        if (result == VEMO_OK) nics = std::move(wanted);
        return result;
    }

    /// Sends the next part of the stream in real time.
    [[nodiscard]] bool stream_for(std::chrono::milliseconds time, std::int64_t bitrate = 2'000'000)
    {
        // Dividing by 8 s turns bits into bytes: 2,000,000 bit/s over 1500 ms is 3,000,000,000 ms
        // over 8000 ms, or 375,000 bytes, which are then cut down to whole units.
        const rig::bytes part = rig::synthetic_stream(bitrate * time / 8s / rig::unit_size, ++m_parts);
        // Everything since the start of the test is kept, because arrives compares the receiver's
        // stream with the whole of it.
        sent.insert(sent.end(), part.begin(), part.end());
        return sender.send(part, {.bitrate = bitrate}) == VEMO_OK;
    }

    /// Keeps the stream going until the condition holds.
    template <class Condition>
    [[nodiscard]] bool stream_until(Condition condition)
    {
        // A failed send ends the wait at once, and the condition is then asked a last time, so the
        // failure shows as false unless the condition holds by now.
        return wait_until([&] { return !stream_for(100ms) || condition(); }) && condition();
    }

    /// What the newest session has had from an address, over all its connections.
    rig::traffic_counts traffic_from(const std::string& address) const
    {
        return server.inspect([&](const rig::recording& seen) {
            rig::traffic_counts total;
            for (const rig::link_record& link : seen.session().links) {
                if (link.from.address != address) continue;
                total.media += link.traffic.media;
                total.resends += link.traffic.resends;
                total.fec += link.traffic.fec;
            }
            return total;
        });
    }

    std::vector<std::string> live_links() const
    {
        return server.inspect([](const rig::recording& seen) {
            std::vector<std::string> addresses;
            for (const rig::link_record& link : seen.session().links)
                if (!link.ended) addresses.push_back(link.from.address);
            return addresses;
        });
    }

    /// Each decision of a limiter empties its budget, after which it refuses packets for a moment. Reports
    /// that look stale lead to no decision, and still keep the links alive.
    void hold_the_limits()
    {
        // Both callers do this before they open, so no genuine report can move a limit first.
        server.configure([](rig::receiver_options& options) {
            options.on_report = [](rig::report& report) {
                report.flow = 7;
                report.receive_time = 1;
            };
        });
    }

    std::uint64_t units_sent() const { return sent.size() / rig::unit_size; }

    rig::receiver server;
    // The server, this link and the sender are each built from the address of the one before, so
    // the order of these members matters.
    rig::lossy_link network{server.local()};
    host sender{network.local()};
    std::vector<vemo_local_nic> nics{{first}, {second}, {third}};
    rig::bytes sent;
    // Comes after the sender, so it is destroyed first: the thread is stopped and joined before
    // the handle it reads goes away.
    std::jthread monitor;

private:
    std::uint32_t m_parts = 0;
};

TEST_F(bonding, three_links_share_the_stream_and_send_each_packet_once)
{
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(1500ms));
    ASSERT_TRUE(arrives(server, sent));

    const rig::recording seen = server.recorded();
    std::multiset<std::uint32_t> ids;
    std::set<std::string> names;
    for (const rig::connect_request& request : seen.connects) {
        ids.insert(request.id);
        names.insert(request.user);
        EXPECT_EQ(request.password, host::password);
        EXPECT_EQ(request.fec.overhead_percent, 20);
    }
    // One link opens the session and the other two join it with a different request. The multiset
    // sorts the ids, so the order of arrival does not matter.
    EXPECT_THAT(ids, ElementsAre(217, 218, 218));
    EXPECT_THAT(names, ElementsAre("operator@127.0.0.2", "operator@127.0.0.3", "operator@127.0.0.4"));
    // The server has read the right password from each request, yet its text never crossed the
    // wire.
    EXPECT_FALSE(seen.wire_contains(host::password));

    // One media packet for each unit: none went out on two links, and none was sent twice as
    // media.
    EXPECT_EQ(seen.session().traffic.media, units_sent());
    // A link may be off its third by a tenth of the units sent, so after 300 units by 30 packets.
    for (const char* address : {first, second, third})
        EXPECT_NEAR(traffic_from(address).packets(), seen.session().traffic.packets() / 3.0,
                    units_sent() / 10.0);
    // Without this the next check would also pass on a stream that had no FEC at all.
    EXPECT_GT(seen.session().parity_right, 0u);
    EXPECT_EQ(seen.session().parity_wrong + seen.session().malformed, 0u);
}

TEST_F(bonding, control_messages_of_the_stream_leave_on_every_link_and_count_once)
{
    ASSERT_TRUE(open_all());
    const rig::bytes message{1, 2, 3};
    ASSERT_EQ(vemo_send_rtmp_message(sender.handle, 7, 8, 0, message.data(), 3), VEMO_OK);
    ASSERT_TRUE(server.wait_for_messages(rig::message_id::custom, 3));

    std::set<std::string> carriers;
    // Only copies in the wrapping that the links use count as the stream's own message.
    for (const auto& copy : server.recorded().messages_with(rig::message_id::custom))
        if (copy.wrapped) carriers.insert(copy.from.address);
    EXPECT_THAT(carriers, ElementsAre(first, second, third));
    EXPECT_EQ(server.session().rtmp_messages.size(), 1u);

    // Assigning an empty thread stops the old one and joins it. It has to be gone before close, as
    // it still reads statistics through the handle.
    monitor = {};
    sender.close();
    ASSERT_TRUE(server.wait_until([](const auto& seen) { return seen.session().ended; }));
    EXPECT_EQ(server.session().disconnect_reason, rig::disconnect_reason::stopped);
}

TEST_F(bonding, any_link_resends_any_packet)
{
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(200ms));
    ASSERT_TRUE(arrives(server, sent));

    for (const char* address : {first, second, third}) {
        // Requests now come in over this link alone, and the resend is expected to leave by the
        // same one.
        server.configure([&](rig::receiver_options& options) { options.request_via = address; });
        const std::uint64_t before = traffic_from(address).resends;
        // Six in a row were first sent on all three links. A limiter may refuse a resend, so they are asked
        // for until they come.
        for (std::uint64_t sequence = 0; sequence < 6; ++sequence) {
            // Looks through the recorded datagrams, because the traffic counts do not tell which
            // packet was resent.
            const auto resent_here = [&](const rig::recording& seen) {
                return std::ranges::any_of(seen.datagrams, [&](const rig::datagram_record& each) {
                    const rig::byte_view packet = rig::unwrapped(each.data);
                    return each.from.address == address && rig::is_resend(rig::type_of(packet)) &&
                           rig::sequence_of(packet) == sequence;
                });
            };
            ASSERT_TRUE(wait_until([&] {
                server.request({static_cast<std::int64_t>(sequence)});
                return server.wait_until(resent_here, 200ms);
            })) << address;
        }
        // At least six, since a request that is repeated can bring the same packet more than once.
        EXPECT_GE(traffic_from(address).resends, before + 6);
    }
    EXPECT_EQ(server.session().malformed, 0u);
}

TEST_F(bonding, fec_repairs_losses_across_the_links_without_a_resend)
{
    constexpr int last_at_risk = 300;
    hold_the_limits();
    // With requests off, FEC is the only way left to repair a loss.
    server.configure([](rig::receiver_options& options) { options.request_resends = false; });
    // The second packet of each block, on whichever link it is. Block 0 has no protection.
    network.drop_if([places = std::map<int, int>{}](const rig::link_datagram& datagram) mutable {
        const rig::byte_view packet = rig::unwrapped(datagram.data);
        if (!rig::is_media(rig::type_of(packet)) || rig::fec_block_of(packet) == 0) return false;
        // The count has to go up for each media packet of a block, so it stands before the test of
        // the sequence. Exactly one packet is chosen, the one that brings the count to 2.
        return ++places[rig::fec_block_of(packet)] == 2 && rig::sequence_of(packet) < last_at_risk;
    });
    sender.config.fec_overhead = 100;
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(2s));

    ASSERT_TRUE(arrives(server, sent));
    const std::uint64_t dropped = network.counts(rig::direction::to_server).dropped;
    // Makes sure that there were losses to repair, as the checks below would hold without any.
    EXPECT_GT(dropped, 5u);
    EXPECT_GE(server.session().fec_recovered, dropped);
    EXPECT_EQ(server.session().traffic.resends, 0u);
}

TEST_F(bonding, a_backup_link_carries_only_what_the_others_have_no_room_for)
{
    hold_the_limits();
    // The flag marks the backup. The other two have 400,000 bit/s each, so 800,000 together before
    // the first link is needed.
    nics = {{.nic_address = first, .nic_flag = 1},
            {.nic_address = second, .nic_value = 400'000},
            {.nic_address = third, .nic_value = 400'000}};
    ASSERT_TRUE(open_all());

    // With 20 percent FEC this is about 360,000 bit/s, well within the 800,000 of the two ordinary
    // links.
    ASSERT_TRUE(stream_for(1s, 300'000));
    ASSERT_TRUE(arrives(server, sent));
    EXPECT_EQ(traffic_from(first).media, 0u);

    // The default of 2,000,000 bit/s is more than twice what they can take, so the rest has to
    // spill over.
    ASSERT_TRUE(stream_until([&] { return traffic_from(first).media > 100; }));
    ASSERT_TRUE(arrives(server, sent));
    EXPECT_EQ(server.session().traffic.media, units_sent());
}

TEST_F(bonding, unequal_links_together_carry_what_none_could_alone)
{
    // An even split would overrun the first link, and the sender is told nothing of the capacities.
    const std::pair<const char*, std::uint64_t> capacities[] = {
        {first, 350'000}, {second, 1'100'000}, {third, 1'800'000}};
    // Together they carry 3,250,000 bit/s, enough for 2,000,000 and 5 percent FEC. No link could
    // take that alone, and a third of it, 700,000, is twice what the first one has.
    for (const auto& [address, bitrate] : capacities)
        network.set(address,
                    {.to_server = {.delay = 10ms, .bitrate = bitrate}, .to_sender = {.delay = 10ms}});
    sender.config.fec_overhead = 5;
    sender.config.max_bitrate = 2'000'000;
    ASSERT_TRUE(open_all());

    ASSERT_TRUE(stream_for(15s, 2'000'000));
    EXPECT_TRUE(arrives(server, sent));
    // The limiter has to find the difference between the links from the traffic itself.
    EXPECT_LT(link_stats(sender, 0).net.limiter_value, link_stats(sender, 2).net.limiter_value);
    EXPECT_LT(traffic_from(first).media, traffic_from(third).media);
}

TEST_F(bonding, a_link_that_is_cut_for_30_seconds_costs_nothing_and_comes_back)
{
    network.set(rig::link_settings::both_ways({.delay = 10ms}));
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(1s));

    // The master, since the stream must not depend on it.
    const rig::session_record before = server.session();
    const std::string master = std::ranges::find(before.links, true, &rig::link_record::master)->from.address;
    const int index = master.back() - '2';
    network.set_cut(master, true);
    ASSERT_TRUE(stream_for(30s));
    EXPECT_NE(link_stats(sender, index).status.state, VEMO_STATE_CONNECTED);
    // The stream stays connected through the other two links while the master is down.
    EXPECT_EQ(sender.stats().status.state, VEMO_STATE_CONNECTED);

    network.set_cut(master, false);
    // Read after the cut has ended, so only traffic of the returned link counts towards the 50.
    const std::uint64_t carried = traffic_from(master).media;
    ASSERT_TRUE(stream_until([&] { return traffic_from(master).media > carried + 50; }));
    EXPECT_TRUE(arrives(server, sent));
    EXPECT_EQ(link_stats(sender, index).status.reconnects, 1u);
    // It was the master before, but it joins the running session again as a slave, so there is
    // still one session.
    EXPECT_EQ(server.recorded().connects.back().id, rig::message_id::connect_slave);
    EXPECT_EQ(server.recorded().sessions.size(), 1u);
}

TEST_F(bonding, interfaces_come_and_go_in_mid_stream)
{
    // On a busy machine the one link that is left may be slow to resend all that has waited for it.
    sender.config.max_latency = 20'000;
    nics = {{first}, {second}};
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(300ms));

    // The link on second is kept and not opened anew: two connections from the open and one for
    // third make three. The indices move up, so third is now link 1 and link 2 is gone.
    ASSERT_EQ(update({{second}, {third}}), VEMO_OK);
    ASSERT_TRUE(stream_until([&] { return traffic_from(third).media > 20; }));
    EXPECT_THAT(live_links(), ElementsAre(second, third));
    EXPECT_EQ(server.recorded().connects.size(), 3u) << "the link that stayed connected again";
    EXPECT_STREQ(link_stats(sender, 1).status.local_text, third);
    EXPECT_EQ(link_stats(sender, 2).result, VEMO_ERROR);

    // With every link replaced at once, what is sent before the new one is up waits there to be asked for.
    network.set(first, rig::link_settings::both_ways({.delay = 40ms}));
    // The first address has already carried media in this session, and traffic_from adds up all
    // its connections, so the new link is measured from here.
    const std::uint64_t carried = traffic_from(first).media;
    ASSERT_EQ(update({{first}}), VEMO_OK);
    ASSERT_TRUE(stream_until([&] { return traffic_from(first).media > carried + 20; }));
    EXPECT_THAT(live_links(), ElementsAre(first));

    EXPECT_TRUE(arrives(server, sent));
    // What was sent while no link was up can only have come through by being asked for again.
    EXPECT_GT(server.session().resend_recovered, 0u);
    EXPECT_EQ(server.recorded().sessions.size(), 1u);
}

TEST_F(bonding, the_stream_fails_with_its_last_link_and_reconnects_over_the_interfaces_last_set)
{
    ASSERT_TRUE(open_all());
    // The reconnect has to use these two interfaces and not the three from the open.
    ASSERT_EQ(update({{first}, {third}}), VEMO_OK);
    ASSERT_TRUE(stream_for(300ms));

    network.set_cut(true);
    ASSERT_TRUE(wait_until([&] { return sender.stats().status.state == VEMO_STATE_DISCONNECTED; }));
    EXPECT_EQ(sender.stats().status.error, VEMO_ERROR_TIMEOUT);
    // Refused because the stream is down. The helper then leaves nics at first and third, which
    // all_connected relies on below.
    EXPECT_EQ(update({{second}}), VEMO_ERROR);

    server.restart();
    network.set_cut(false);
    // Starts the expected data afresh, since what went to the failed session will not arrive in
    // the new one.
    sent = rig::synthetic_stream(1);
    // Offers the same unit until a call succeeds, so it belongs to the new session's stream once,
    // as its first unit.
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(sent) == VEMO_OK; }));
    ASSERT_TRUE(all_connected());
    ASSERT_TRUE(stream_for(300ms));
    EXPECT_TRUE(arrives(server, sent));
    EXPECT_THAT(live_links(), UnorderedElementsAre(first, third));
    EXPECT_EQ(sender.stats().status.reconnects, 1u);
}

TEST_F(bonding, each_link_has_its_own_status_and_statistics)
{
    nics = {{first}, {second}, {absent}};
    network.set(second, {.to_server = {.loss = 0.1, .delay = 100ms}});
    const std::time_t opened = std::time(nullptr);
    // Uses open and not open_all, which would wait in vain for the link whose address cannot be
    // bound. Two working links are enough for the open to succeed.
    ASSERT_EQ(open(), VEMO_OK);
    // Goes on until the second link has noticed a loss and has been connected for at least a whole
    // second.
    ASSERT_TRUE(stream_until([&] {
        const link_stats slow(sender, 1);
        return slow.net.dropped > 0 && slow.status.connected_seconds > 0;
    }));

    const link_stats good(sender, 0);
    EXPECT_EQ(good.status.state, VEMO_STATE_CONNECTED);
    EXPECT_EQ(good.status.error, VEMO_OK);
    EXPECT_GE(good.status.last_change, opened);
    EXPECT_STREQ(good.status.local_text, first);
    EXPECT_STREQ(good.status.server_address, "127.0.0.1");
    EXPECT_GT(good.net.recv, 0u);
    EXPECT_EQ(good.net.dropped, 0u);
    EXPECT_GT(good.net.limiter_value, 0);
    // The 100 ms delay lies in one direction only, so the round trip is just over 100, and 95
    // leaves some room for the measurement.
    EXPECT_GE(link_stats(sender, 1).net.rtt, 95u);
    EXPECT_STREQ(sender.stats().status.server_address, "127.0.0.1");

    EXPECT_TRUE(wait_until([&] {
        const link_stats missing(sender, 2);
        return missing.status.state == VEMO_STATE_RECONNECTING && missing.status.error == VEMO_ERROR_NETWORK;
    }));
    EXPECT_TRUE(arrives(server, sent));
}

TEST_F(bonding, the_encoder_is_turned_down_only_when_every_link_is_congested)
{
    constexpr std::uint32_t full_rate = 4'000'000;
    // Static, because only a lambda without captures converts to the C function pointer that the
    // setter needs. It keeps its value between runs, hence the reset before the open.
    static std::atomic<std::uint32_t> target;
    const vemo_encoder_control encoder{
        .enc_ctrl_max = full_rate,
        .setter = [](std::uint32_t bitrate, std::uint8_t, void*) { target = bitrate; }};
    const rig::link_settings congested{.to_server = {.loss = 0.4, .delay = 20ms}};
    server.configure([](rig::receiver_options& options) { options.report_interval = 250ms; });
    sender.config.limited = VEMO_RATE_CONTROL_ENCODER;
    nics = {{first}, {second}};
    target = 0;
    ASSERT_TRUE(open_all(&encoder));
    // The open itself already calls the setter, with the full rate.
    EXPECT_EQ(target, full_rate);

    network.set(first, congested);
    ASSERT_TRUE(stream_until([&] { return link_stats(sender, 0).net.limiter_flag; }));
    // Gives the congestion of the first link time to reach the encoder, which it must not do while
    // the second link is still clear.
    ASSERT_TRUE(stream_for(500ms));
    EXPECT_EQ(target, full_rate);

    network.set(second, congested);
    EXPECT_TRUE(stream_until([&] { return target < full_rate; }));
}

TEST_F(bonding, bad_calls_are_refused_and_change_nothing)
{
    // Opened without a list of interfaces, so it is not bonded and the calls for links do not
    // apply to it.
    host plain(server.local());
    ASSERT_EQ(plain.open(), VEMO_OK);
    EXPECT_EQ(vemo_update_local_ips(plain.handle, nics.data(), 3), VEMO_ERROR);
    EXPECT_EQ(vemo_set_automatic_ips(plain.handle), VEMO_ERROR);
    EXPECT_EQ(link_stats(plain, 0).result, VEMO_ERROR);
    plain.close();

    ASSERT_TRUE(open_all());
    const vemo_local_nic nameless{};
    EXPECT_EQ(vemo_update_local_ips(nullptr, nics.data(), 3), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_update_local_ips(sender.handle, nullptr, 3), VEMO_INVALID_ARGUMENT);
    // An empty list is an invalid argument, while a negative count gives the general error.
    EXPECT_EQ(vemo_update_local_ips(sender.handle, nics.data(), 0), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_update_local_ips(sender.handle, &nameless, 1), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_update_local_ips(sender.handle, nics.data(), -1), VEMO_ERROR);
    EXPECT_EQ(vemo_set_automatic_ips(nullptr), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_get_bonded_stats(sender.handle, 0, nullptr, nullptr, nullptr), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(link_stats(sender, -1).result, VEMO_ERROR);
    EXPECT_EQ(link_stats(sender, 3).result, VEMO_ERROR);
    // The same three links are still up after all the refused calls.
    EXPECT_THAT(live_links(), UnorderedElementsAre(first, second, third));
}

TEST_F(bonding, automatic_interfaces_are_the_machines_own)
{
    ASSERT_TRUE(open_all());
    // Nothing may be sent back to an address that is not loopback.
    network.set_cut(true);
    const vemo_result result = vemo_set_automatic_ips(sender.handle);

    // A machine that has only loopback has no interface to offer, and the stream then keeps what it has.
    const std::string address = link_stats(sender, 0).status.local_text;
    // If the first link still has its old address, nothing was replaced and the call must have
    // failed. Any other address means that the machine's own interfaces were taken.
    EXPECT_EQ(result, address == first ? VEMO_ERROR : VEMO_OK);
    EXPECT_FALSE(address.empty());
}

TEST_F(bonding, a_refusal_fails_the_open_with_its_result)
{
    server.refuse(rig::reply_status::authentication);
    EXPECT_EQ(open(), VEMO_ERROR_AUTHENTICATION);
}

TEST_F(bonding, opens_changes_and_closes_over_and_over)
{
    for (int round = 0; round < 20; ++round) {
        server.restart();
        nics = {{first}, {second}};
        // None of this waits for the links, so it meets them at every stage of connecting.
        ASSERT_EQ(open(), VEMO_OK);
        // Rounds make 0 to 3 changes in turn. Second is in each list, while third and first take
        // turns beside it.
        for (int change = 0; change < round % 4; ++change) {
            ASSERT_EQ(update({{second}, {change % 2 == 0 ? third : first}}), VEMO_OK);
            // The pause grows with the round: 1 ms at this rate is 1000 bytes, and round 19 sends
            // for 19 ms.
            ASSERT_TRUE(stream_for(round * 1ms, 8'000'000));
        }
        monitor = {};
        sender.close();
    }
}

class secure_bonding : public bonding {
protected:
    secure_bonding() : bonding(secure_receiver()) {}

    // Static, because it is called for the base class's argument, when no part of this object
    // exists yet.
    static rig::receiver_options secure_receiver()
    {
        const identity server = trusted_identity();
        rig::receiver_options options = receiver_options_for(VEMO_CIPHER_AES256);
        options.dtls = rig::dtls_identity{server.certificate, server.key};
        return options;
    }
};

TEST_F(secure_bonding, every_link_runs_dtls_around_the_encrypted_payload)
{
    // Loses 2 percent each way from the start, so the DTLS handshakes have to cope with losses
    // too.
    network.set(rig::link_settings::both_ways({.loss = 0.02}));
    sender.use_cipher(VEMO_CIPHER_AES256);
    sender.config.dtls_only = 1;
    ASSERT_TRUE(open_all());
    ASSERT_TRUE(stream_for(1s));

    ASSERT_TRUE(arrives(server, sent));
    const rig::recording seen = server.recorded();
    // As many DTLS packets as datagrams, so none went out in the clear, not even while connecting.
    EXPECT_EQ(seen.count(rig::packet_type::dtls), seen.datagrams.size());
    // Inside DTLS the payload is still encrypted with the stream's own cipher.
    EXPECT_TRUE(seen.session().packets.back().encrypted);
    for (int link = 0; link < 3; ++link) {
        const link_stats stats(sender, link);
        EXPECT_TRUE(stats.status.secure);
        EXPECT_EQ(stats.status.certificate_status, VEMO_CERTIFICATE_VERIFIED);
    }
}

}  // namespace
}  // namespace vemo::test
