#include "sinks/upload/file_source.h"

#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

/// A source with ten bytes to a packet. Packets are noted as "number:data", with "!" for the last-packet bit.
class file_source_test : public testing::Test, public source_consumer, public file_source_listener {
protected:
    /// One packet and its 14 bytes of headers per millisecond.
    static constexpr std::uint64_t bitrate = 24 * 8000;

    file_source::file_status start(std::string_view content, bool growing = false, std::uint64_t offset = 0,
                                   std::optional<std::uint64_t> length = {})
    {
        source = std::make_shared<file_source>(*this, *this,
                                               file_input{.name = write(content), .growing = growing});
        return source->start({.max_bitrate = bitrate,
                              .target_bitrate = bitrate,
                              .payload_size = 10,
                              .start_offset = offset,
                              .length = length});
    }

    std::string write(std::string_view content) { return directory.write("file", content); }

    /// What the source delivers in this time.
    std::vector<std::string> run_for(std::chrono::milliseconds time)
    {
        source->work();
        for (; time > 0ms; time -= 1ms) {
            clock.advance(1ms);
            source->work();
        }
        return std::exchange(delivered, {});
    }

    std::string resend(std::uint32_t sequence)
    {
        const late_data data = source->give_late_data(sequence);
        return data.ok ? describe(sequence, data.packet) : "none";
    }

    static std::string describe(std::int64_t sequence, const buffer_handle& packet)
    {
        const auto word = load_le<std::uint16_t>(packet.data() + 12);
        EXPECT_EQ(word & ~0x100, 4);
        return std::to_string(sequence) + ":" + std::string(text_of(packet.bytes().subspan(14))) +
               (word & 0x100 ? "!" : "");
    }

    bool put_packet(const buffer_handle& packet, const buffer_handle&,
                    const source_packet_info& info) override
    {
        if (packet && accepting) delivered.push_back(describe(info.sequence, packet));
        return accepting;
    }
    void on_source_failed(const std::shared_ptr<file_source>&) override { failed = true; }

    manual_clock clock;
    temp_dir directory;
    std::shared_ptr<file_source> source;
    std::vector<std::string> delivered;
    bool accepting = true;
    bool failed = false;
};

TEST_F(file_source_test, sends_an_end_marker_every_second_behind_the_last_packet)
{
    start("0123456789a");
    EXPECT_THAT(run_for(900ms), ElementsAre("0:0123456789", "1:a!", "2:!"));
    EXPECT_THAT(run_for(1s), ElementsAre("3:!"));
    EXPECT_EQ(source->position(), 11);
}

TEST_F(file_source_test, sends_a_range_only_if_the_file_holds_it)
{
    EXPECT_EQ(start("0123456789abcdef", false, 3, 14), file_source::file_status::out_of_range);
    EXPECT_EQ(start("0123456789abcdef", false, 3, 12), file_source::file_status::ok);
    EXPECT_THAT(run_for(10ms), ElementsAre("0:3456789abc", "1:de!", "2:!"));
}

TEST_F(file_source_test, keeps_to_its_target_and_makes_up_for_no_pause_or_refusal)
{
    start(std::string(10'000, 'x'));
    EXPECT_EQ(run_for(100ms).size(), 100u);
    source->set_target_bitrate(bitrate / 2);
    EXPECT_EQ(run_for(100ms).size(), 50u);
    source->set_target_bitrate(bitrate * 2);
    EXPECT_EQ(run_for(100ms).size(), 100u) << "the server's limit holds";

    source->pause();
    EXPECT_THAT(run_for(100ms), IsEmpty());
    source->resume();
    EXPECT_EQ(run_for(10ms).size(), 10u);

    accepting = false;
    run_for(100ms);
    accepting = true;
    const auto after_refusal = run_for(10ms);
    EXPECT_EQ(after_refusal.size(), 10u);
    EXPECT_EQ(after_refusal.at(0), "260:xxxxxxxxxx");

    clock.advance(200ms);
    EXPECT_EQ(source->work(), 50) << "a round has a limit";
}

TEST_F(file_source_test, resends_any_packet_without_losing_its_place)
{
    start("aaaaaaaaaabbbbbbbbbbcc");
    EXPECT_THAT(run_for(1ms), ElementsAre("0:aaaaaaaaaa"));
    accepting = false;
    run_for(1ms);

    EXPECT_EQ(resend(0), "0:aaaaaaaaaa");
    EXPECT_EQ(resend(2), "2:cc!");
    EXPECT_EQ(resend(3), "3:!");
    EXPECT_FALSE(source->gave_everything());
    accepting = true;
    EXPECT_THAT(run_for(10ms), ElementsAre("1:bbbbbbbbbb", "2:cc!", "3:!"));
    EXPECT_TRUE(source->gave_everything());
}

TEST_F(file_source_test, never_gives_out_a_part_of_a_packet_while_the_file_grows)
{
    start("aaaaaaaaaabbb", true);
    EXPECT_THAT(run_for(10ms), ElementsAre("0:aaaaaaaaaa"));
    EXPECT_EQ(resend(1), "none");

    write("aaaaaaaaaabbbbbbbbbb");
    accepting = false;
    run_for(10ms);
    source->command(file_source::finalize_command);
    accepting = true;
    EXPECT_THAT(run_for(10ms), ElementsAre("1:bbbbbbbbbb!", "2:!"));
    EXPECT_FALSE(failed);
}

TEST_F(file_source_test, takes_a_short_read_of_a_file_of_known_size_for_a_failure)
{
    start(std::string(10'000, 'x'));
    run_for(1ms);
    // Not a whole number of packets, so that one read comes up short.
    write(std::string(4'095, 'x'));
    const auto sent = run_for(1s);

    EXPECT_TRUE(failed);
    EXPECT_EQ(source->status(), file_source::file_status::read_failed);
    EXPECT_LE(sent.size(), 409u);
    for (const std::string& packet : sent) EXPECT_THAT(packet, testing::EndsWith(":xxxxxxxxxx"));
}

TEST_F(file_source_test, fails_when_what_it_has_sent_is_gone_from_the_file)
{
    const std::string content(20'000, 'x');
    start(content);
    run_for(2100ms);
    write("xxxxx");
    EXPECT_EQ(resend(0), "none");
    EXPECT_TRUE(std::exchange(failed, false));
    EXPECT_EQ(source->get_status(), status_code::local_file_error);

    start(content, true);
    run_for(10ms);
    write("xxxxx");
    source->command(file_source::finalize_command);
    EXPECT_TRUE(failed);
    EXPECT_THAT(run_for(10ms), IsEmpty());
}

}  // namespace
}  // namespace vemo::test
