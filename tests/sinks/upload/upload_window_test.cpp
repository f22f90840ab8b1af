#include "sinks/upload/upload_window.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

constexpr std::uint32_t first = 100;
constexpr std::uint32_t size = 8;

/// A window of 8 from packet 100, into which the packets up to `newest` have been offered.
upload_window offered_up_to(std::uint32_t newest, std::uint32_t window = size * 10 / 8)
{
    upload_window offered;
    offered.set_capacity(window);
    for (std::uint32_t sequence = first; sequence <= newest; ++sequence) offered.admits(sequence);
    return offered;
}

TEST(upload_window, admits_from_the_first_packet_up_to_its_size)
{
    upload_window window = offered_up_to(first + size - 1);
    EXPECT_EQ(window.size(), size);
    EXPECT_EQ(window.last_good(), first);
    EXPECT_FALSE(window.admits(first + size));
    EXPECT_TRUE(window.confirm(first + 1));
    EXPECT_FALSE(window.confirm(first + 1));
    EXPECT_TRUE(window.admits(first + size));
}

TEST(upload_window, a_report_without_news_changes_nothing_unless_the_window_stays_full)
{
    // Reports that confirm nothing new, then the probes that they ask for.
    const struct {
        std::uint32_t newest;
        std::uint32_t capacity;
        std::optional<std::uint32_t> second_probe;
    } rows[] = {
        {first + size - 2, size * 10 / 8, std::nullopt},  // room left: the server knows of the gap, if any
        {first + size - 1, 0, std::nullopt},              // no limit
        {first + size, size * 10 / 8, first + size - 1},  // full: the newest packet sent shows the gap
    };
    for (const auto& row : rows) {
        upload_window window = offered_up_to(row.newest, row.capacity);
        EXPECT_FALSE(window.packet_to_probe_with()) << row.newest;
        EXPECT_EQ(window.packet_to_probe_with(), row.second_probe) << row.newest;
        // The probe itself may be lost, so each further report without news asks again.
        EXPECT_EQ(window.packet_to_probe_with(), row.second_probe) << row.newest;
    }
}

TEST(upload_window, news_from_the_server_ends_the_stall)
{
    upload_window window = offered_up_to(first + size);
    EXPECT_FALSE(window.packet_to_probe_with());
    window.confirm(first + 1);
    EXPECT_TRUE(window.admits(first + size));
    window.admits(first + size + 1);
    EXPECT_FALSE(window.packet_to_probe_with());
    EXPECT_EQ(window.packet_to_probe_with(), first + size);
}

}  // namespace
}  // namespace vemo::test
