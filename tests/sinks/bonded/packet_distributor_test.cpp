/*
 * Checks in which order a distributor offers each packet to its links, and which of them sends it.
 * Fake links append one letter per offer to a shared trace, so a whole scenario is compared as a
 * short string: "bCa " means that b refused, c sent and a stored. The bond wires three such links
 * to a real distributor and builds media or FEC packets for it. Nothing touches a network or a
 * clock, so the results depend only on the links' flags and limits and on the order of calls.
 */
#include "sinks/bonded/packet_distributor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vemo::test {
namespace {

/// Writes each offer into a common trace: its name in capitals when it sends, in lower case when it refuses
/// or only stores, and with an exclamation mark when it is forced.
struct fake_link final : distribution_link {
    bool offer_packet(const bonded_packet& packet, offer_kind kind) override
    {
        // A store offer never sends, even with room, and a forced one sends even without it.
        const bool sends = kind == offer_kind::forced || (kind == offer_kind::first && has_room);
        *trace += sends ? static_cast<char>(std::toupper(name[0])) : name[0];
        if (kind == offer_kind::forced) *trace += '!';
        offered.push_back(packet.sequence);
        return sends;
    }
    bool is_backup() const override { return backup; }
    std::uint64_t bitrate_limit() const override { return limit; }
    const std::string& link_id() const override { return name; }

    std::string* trace = nullptr;
    std::string name;
    bool has_room = true;
    bool backup = false;
    std::uint64_t limit = 0;
    // Takes in each offer, whether sent, stored or refused, so a link's backlog can be checked by
    // its sequence numbers.
    std::vector<std::uint32_t> offered;
};

struct three_links {
    /// `full` and `backups` list the names of the links that are so.
    explicit three_links(std::string_view full = {}, std::string_view backups = {})
    {
        // With the default empty lists nothing is found, so all three links have room and none is
        // a backup.
        for (char name = 'a'; fake_link & link : links) {
            link.trace = &trace;
            link.name = name++;
            link.has_room = full.find(link.name) == full.npos;
            link.backup = backups.find(link.name) != backups.npos;
        }
        connect();
    }

    // The distributor gets pointers into `links`, and the links point to `trace`, so a bond must
    // stay where it was built.
    void connect() { distributor.set_links({&links[0], &links[1], &links[2]}); }

    bool send_media(std::uint32_t sequence = 0)
    {
        return distributor.send_packet({.header = buffer_handle::allocate(12),
                                        .payload = buffer_handle::allocate(1500),
                                        .sequence = sequence});
    }
    // The missing header is what sets FEC apart from media here.
    bool send_fec() { return distributor.send_packet({.payload = buffer_handle::allocate(1500)}); }

    std::string trace;
    std::array<fake_link, 3> links;
    packet_distributor distributor{"cam1"};
};

// The next turn starts behind the link that sent, not behind the one first asked. With b full,
// packet 2 begins at b but leaves on c, so packet 3 begins at a: "Abc bCa Abc". Backups are asked
// after all the others, whatever the turn. FEC stops at the first link that takes it, since nobody
// stores it, and the turn moves on even when all refuse: "abc- bca-".
TEST(packet_distributor, one_link_sends_each_packet_and_the_others_store_it)
{
    const struct {
        const char* what;
        const char* full;
        const char* backups;
        const char* packets;  // m for media, f for FEC
        const char* trace;
    } cases[] = {
        {"the links take turns", "", "", "mmmm", "Abc Bca Cab Abc "},
        {"a full link passes its turn on", "b", "", "mmm", "Abc bCa Abc "},
        {"two full links", "ab", "", "mm", "abC abC "},
        {"a backup link only stores", "", "a", "mmm", "Bca Cba Bca "},
        {"a backup link takes the overflow", "bc", "a", "mm", "bcA bcA "},
        {"only one of two backup links does", "c", "ab", "mm", "cAb cBa "},
        {"media that all refuse is forced", "abc", "c", "mm", "abcA! bacB! "},
        {"FEC is stored nowhere", "", "", "fmf", "A Bca C "},
        {"FEC spills onto a backup link", "ab", "c", "ff", "abC abC "},
        {"FEC is never forced", "abc", "", "ff", "abc- bca- "},
    };
    for (const auto& each : cases) {
        three_links bond(each.full, each.backups);
        for (const char kind : std::string_view(each.packets)) {
            const bool sent = kind == 'm' ? bond.send_media() : bond.send_fec();
            // The dash records that send_packet() returned false. The space keeps the packets
            // apart in the trace.
            bond.trace += sent ? " " : "- ";
        }
        EXPECT_EQ(bond.trace, each.trace) << each.what;
    }
}

// All links are full, so each capital letter stands for a forced offer. Limits of 1, 3 and 6
// million share 100 packets as 10, 30 and 60.
TEST(packet_distributor, forced_packets_are_shared_out_by_the_bitrate_limits)
{
    three_links bond("abc");
    bond.links[0].limit = 1'000'000;
    bond.links[1].limit = 3'000'000;
    bond.links[2].limit = 4'000'000'000;
    bond.send_media();
    // Emptying the trace keeps this first packet out of the counts below. It went out under the
    // old limit of link c, and the exact counts require that this leaves no lasting bias.
    EXPECT_EQ(std::exchange(bond.trace, {}), "abcC!");

    bond.links[2].limit = 6'000'000;
    for (int packet = 0; packet < 100; ++packet) bond.send_media();
    EXPECT_EQ(std::ranges::count(bond.trace, 'A'), 10);
    EXPECT_EQ(std::ranges::count(bond.trace, 'B'), 30);
    EXPECT_EQ(std::ranges::count(bond.trace, 'C'), 60);
}

TEST(packet_distributor, the_newest_media_waits_for_a_link_and_is_then_only_stored)
{
    constexpr std::uint32_t waiting = packet_distributor::max_pending_packets + 10;
    three_links bond;
    bond.distributor.set_links({});
    // The call reports failure although the packet is kept for later.
    for (std::uint32_t sequence = 0; sequence < waiting; ++sequence) EXPECT_FALSE(bond.send_media(sequence));
    EXPECT_FALSE(bond.send_fec());

    bond.connect();
    EXPECT_TRUE(bond.send_media(waiting));
    // The last three letters belong to the new packet. No capital before them means that the
    // waiting packets were offered for storing only, and ahead of the new one.
    EXPECT_EQ(bond.trace.find_first_of("ABC"), bond.trace.size() - 3);
    for (const fake_link& link : bond.links) {
        // Ten more packets than fit were sent, so sequences 0 to 9 are gone and 10 comes first.
        // The new packet makes up the one extra. FEC that had been kept would add to this size.
        EXPECT_EQ(link.offered.size(), packet_distributor::max_pending_packets + 1);
        EXPECT_EQ(link.offered.front(), 10u);
        EXPECT_TRUE(std::ranges::is_sorted(link.offered));
    }
}

}  // namespace
}  // namespace vemo::test
