/*
 * Checks what a source does with data on its way to the consumer: dropping, counting, ownership,
 * pool sizes, PID map errors and the rewriting of the programme map. The first four tests drive a
 * bare plain_source directly. The others share the pmt_fixing fixture, where send pushes raw
 * transport packets into a started source and returns the payloads that have come out since the
 * last look. The source remembers tables and continuity counters between sends, so the order of
 * the sends within a test matters.
 */
#include "support/manual_clock.h"
#include "ts/source/source_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

// The using declarations under public let the tests call these base members directly, without a
// started source or an event loop.
class plain_source : public data_source {
public:
    using data_source::data_source;
    using data_source::deliver_data;
    using data_source::get_raw_buffer;
    using data_source::init_raw_buffer_pool;
    using data_source::m_stream_info;

    source_kind kind() const override { return source_kind::file; }
};

TEST(data_source, drops_what_is_due_in_more_than_two_minutes_and_counts_the_rest)
{
    const manual_clock time;
    recording_consumer consumer;
    plain_source source(&consumer, "cam");
    const buffer_handle packet = buffer_handle::copy_of(bytes(10));
    // 120 seconds at 90,000 ticks each. The manual clock stands still, so the source compares with
    // the same "now" and the limit is exact to one tick.
    const auto limit = static_cast<std::uint64_t>(now_90khz() + 10'800'000);

    // A consumer that refuses makes the outcomes distinguishable: false means that the packet
    // reached it, while a dropped packet is reported as true.
    consumer.answer = [] { return false; };
    EXPECT_FALSE(source.deliver_data(packet, {}, {.send_time = limit, .max_send_time = limit}));
    EXPECT_TRUE(source.deliver_data(packet, {}, {.send_time = limit + 1}));
    EXPECT_TRUE(source.deliver_data(packet, {}, {.max_send_time = limit + 1}));
    EXPECT_EQ(consumer.count(), 1u);
    EXPECT_EQ(source.get_dropped_count(), 2);

    source.set_consumer(nullptr);
    EXPECT_TRUE(source.deliver_data(packet, buffer_handle::copy_of(bytes(100)), {}));
    // The 110 bytes leave no room for the 10 bytes of either dropped packet. The second buffer's
    // 100 bytes are counted, and having no consumer does not prevent that.
    EXPECT_EQ(source.get_byte_count(), 110);
}

TEST(data_source, keeps_a_consumer_that_it_owns_until_it_goes)
{
    auto owned = std::make_shared<recording_consumer>();
    // A weak pointer watches the consumer without keeping it alive. After the move below, the test
    // holds no reference of its own, so expired() tells when the source lets go.
    const std::weak_ptr<recording_consumer> consumer = owned;
    auto source = std::make_unique<plain_source>(nullptr, "cam");
    source->own_consumer(std::move(owned));
    const buffer_handle packet = buffer_handle::copy_of(bytes(10));
    EXPECT_TRUE(source->deliver_data(packet, {}, {}));
    ASSERT_FALSE(consumer.expired());
    EXPECT_EQ(consumer.lock()->count(), 1u);

    // A stopping source forgets its consumer, but one that it owns stays for a delivery that is under way.
    source->set_consumer(nullptr);
    EXPECT_TRUE(source->deliver_data(packet, {}, {}));
    ASSERT_FALSE(consumer.expired());
    EXPECT_EQ(consumer.lock()->count(), 1u);

    source.reset();
    EXPECT_TRUE(consumer.expired());
}

TEST(data_source, sizes_its_pools_by_the_bitrate)
{
    plain_source source(nullptr, "cam");
    EXPECT_EQ(source.get_raw_buffer().capacity(), 1500u);
    // With buffers of 1500 bytes, 1000 of them hold two seconds at 6 Mbit/s: 6,000,000 * 2 /
    // 12,000. By the same sum 166 is what 1 Mbit/s needs, so 500,000 meets a lower bound, and an
    // unknown rate of 0 gets as many as 100 Mbit/s would.
    for (const auto& [bitrate, buffers] : {std::pair{0u, 16'666}, {500'000u, 166}, {6'000'000u, 1000}}) {
        source.m_stream_info.emplace().params.max_bitrate = bitrate;
        source.init_raw_buffer_pool(true);
        EXPECT_EQ(source.get_raw_buffers()->buffer_total(), buffers);
    }
}

TEST(data_source, passes_on_the_errors_of_its_pid_map_provider)
{
    // Provider and listener in one object: it reports an error from inside get_pid_map and then
    // hears the text that the source made of it. The receiver must be set before get_pid_map runs,
    // which uses it unchecked.
    struct failing_provider : pid_map_provider, event_flag_listener {
        void set_error_receiver(pid_map_error_receiver* target) override { receiver = target; }
        std::int32_t get_pid_map(pid_mapping&) override
        {
            receiver->set_pid_map_error(pid_map_error::invalid_target, 0x1AB, -1);
            return 7;
        }
        void on_source_error(const std::shared_ptr<data_source>&, const std::string& text) override
        {
            heard.push_back(text);
        }
        pid_map_error_receiver* receiver = nullptr;
        std::vector<std::string> heard;
    };
    const auto provider = std::make_shared<failing_provider>();
    const auto source = std::make_shared<plain_source>(nullptr, "cam");
    source->set_flag_listener(provider.get());
    source->set_pid_map_provider(provider);

    // It starts with an entry, and the provider leaves it alone, so finding it empty afterwards
    // shows that the source clears the mapping.
    pid_mapping mapping{{1, 2}};
    EXPECT_EQ(source->get_pid_map(mapping), 7);
    EXPECT_TRUE(mapping.empty());
    EXPECT_EQ(source->get_pid_map_error(), "PID 0x01AB (427) mapped to invlalid target PID Unknown");
    EXPECT_THAT(provider->heard, ElementsAre(source->get_pid_map_error()));

    source->set_pid_map_error(pid_map_error::none, 0, 0);
    EXPECT_EQ(source->get_pid_map_error(), "");
    // Reporting none wipes the text, but the status of the earlier error stays.
    EXPECT_EQ(source->get_status(), status_code::bad_pid_mapping_configuration);
}

class pmt_fixing : public source_fixture {
protected:
    static constexpr unsigned pmt_pid = 35;

    void SetUp() override
    {
        start({.pmt_fixing = true}, {.pool = pool});
        // The network PID comes first, as it does in DVB streams.
        send(section_packets(0, section({}, from_hex("0000 e010 0001 e023"))));
    }

    std::vector<bytes> send(const bytes& data)
    {
        EXPECT_TRUE(source->send_raw(data, {}));
        return payloads();
    }

    // One chunk of four buffers and no growth, so a test that holds three of them leaves the
    // source a single one.
    const std::shared_ptr<chunked_buffer_pool> pool = std::make_shared<chunked_buffer_pool>(
        chunked_buffer_pool::options{.chunk_size = 4, .grow = false, .name = "test"});
    const bytes streams = join({es_entry(0x1B, 32), es_entry(0x0F, 33)});
};

TEST_F(pmt_fixing, announces_scte35_on_the_first_free_pid)
{
    // PIDs 32 and 33 carry streams, 34 is named in the table's head and 35 carries the table
    // itself, which makes 36 the first free one.
    const bytes fixed = pmt(34, join({streams, es_entry(0x86, 36)}), 1);
    const bytes half_a_packet = copy(byte_view(section_packets(pmt_pid, pmt(34, streams))).first(94));
    EXPECT_THAT(send(join({media_packet(32), section_packets(pmt_pid, pmt(34, streams), 15), half_a_packet})),
                ElementsAre(join({media_packet(32), section_packets(pmt_pid, fixed, 15), half_a_packet})));
    // The table arrives with counter 9 but leaves with 0, which follows the 15 sent before: a
    // rewritten table is numbered by the source's own count.
    EXPECT_THAT(send(rtp_packet(1, 2, section_packets(pmt_pid, pmt(34, streams), 9))),
                ElementsAre(rtp_packet(1, 2, section_packets(pmt_pid, fixed, 0))));
}

TEST_F(pmt_fixing, a_pmt_that_grows_keeps_its_head_room_and_datagrams_keep_their_size)
{
    // The section takes 12 + 5 + 162 + 4 = 183 bytes, and with the pointer byte it fills the 184
    // bytes of one packet exactly. The five bytes of another entry therefore push it into a second
    // packet.
    const bytes full = es_entry(0x1B, 32, bytes(162));
    const bytes received = section_packets(pmt_pid, pmt(32, full));
    const bytes fixed = pmt(32, join({full, es_entry(0x86, 33)}), 1);

    ASSERT_TRUE(source->send_raw(join({received, media_packet(32)}), {}));
    const delivered_packet grown = consumer.take().at(0);
    EXPECT_EQ(grown.data, join({{0x04}, section_packets(pmt_pid, fixed), media_packet(32)}));
    EXPECT_EQ(grown.front_room, 12u);

    const bytes five = join({null_packet(), null_packet(), null_packet(), null_packet(), null_packet()});
    // Seven packets go in and eight come out, so the last one moves to a datagram of its own. The
    // table has counters 2 and 3 here, as its first two packets used 0 and 1.
    EXPECT_THAT(send(join({five, received, media_packet(32)})),
                ElementsAre(join({five, section_packets(pmt_pid, fixed, 2)}), media_packet(32)));
}

TEST_F(pmt_fixing, a_long_pmt_passes_whole_when_it_has_scte35_or_no_room_for_it)
{
    // While a table is incomplete, a null packet takes the place of each of its packets. The last
    // one brings out the whole table as it was received.
    const auto expect_passes = [&](const bytes& table) {
        const bytes packets = section_packets(pmt_pid, table);
        for (std::size_t at = 0; at + 188 < packets.size(); at += 188)
            EXPECT_THAT(send(copy(byte_view(packets).subspan(at, 188))), ElementsAre(null_packet()));
        EXPECT_THAT(send(copy(byte_view(packets).last(188))), ElementsAre(packets));
    };
    expect_passes(pmt(32, es_entry(0x1B, 32, long_descriptors(10))));
    EXPECT_EQ(source->get_status(), status_code::muxing_error);
    // A short table that can be altered clears the error again.
    send(section_packets(pmt_pid, pmt(32, es_entry(0x1B, 32))));
    EXPECT_EQ(source->get_status(), status_code::none);

    expect_passes(pmt(32, join({es_entry(0x1B, 32, long_descriptors(3)), es_entry(0x86, 40)})));
}

TEST_F(pmt_fixing, injected_packets_go_first_and_continue_the_counter_of_the_streams_own)
{
    // The header bits give PID 40, the one that the table below announces, and the low four bits
    // are the counter. Hence cue(16) has counter 0.
    const auto cue = [](unsigned counter) { return padded_packet(big_endian(0x47402810 | counter % 16, 4)); };
    send(join({section_packets(pmt_pid, pmt(32, es_entry(0x86, 40))), cue(12)}));

    // They all carry counter 0 and are renumbered from 13, after the cue(12) of the stream. Seven
    // fill one datagram and the eighth gets another, both ahead of the payload that set them off.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(source->inject_packet(cue(0)));
    EXPECT_FALSE(source->inject_packet(bytes(187)));
    EXPECT_THAT(send(media_packet(32)),
                ElementsAre(join({cue(13), cue(14), cue(15), cue(16), cue(17), cue(18), cue(19)}), cue(20),
                            media_packet(32)));

    // With no buffer to carry it, a cue waits for a later payload.
    ASSERT_TRUE(source->inject_packet(cue(0)));
    std::vector<buffer_handle> taken{pool->GetBuffer(), pool->GetBuffer(), pool->GetBuffer()};
    EXPECT_THAT(send(media_packet(32)), ElementsAre(media_packet(32)));
    taken.clear();
    // The waiting cue goes first as 21, so the stream's own packet is moved from counter 13 to 22,
    // that is from 13 to 6 modulo 16.
    EXPECT_THAT(send(cue(13)), ElementsAre(cue(21), cue(22)));
}

}  // namespace
}  // namespace vemo::test
