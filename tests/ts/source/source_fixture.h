/*
 * Gives tests a source wired to a consumer that records what it is handed. A test calls start, or
 * make followed by its own setup and start, then sends and drains the recorded packets. The
 * recorder is shared by successive sources of one test, so packets that were not taken stay in it.
 */
#pragma once

#include <gmock/gmock.h>

#include <functional>

#include "support/ts_builders.h"
#include "ts/source/ts_udp_source_2.h"

namespace vemo::test {

inline bytes copy(byte_view view)
{
    return {view.begin(), view.end()};
}

// Filled by position in put_packet, so the order of the fields matters.
struct delivered_packet {
    bytes data;  ///< The payload header and the payload.
    bytes extra;
    source_packet_info info;
    std::uint32_t front_room = 0;
    bool discontinuity = false;
};

/// Keeps a copy of what a source delivers, on any thread.
class recording_consumer : public source_consumer {
public:
    bool put_packet(const buffer_handle& packet, const buffer_handle& extra,
                    const source_packet_info& info) override
    {
        {
            // The lock ends before answer runs. An answer may stop the source or ask for the
            // count, and this mutex can't be locked twice by one thread.
            const std::lock_guard lock(m_mutex);
            m_packets.push_back({copy(packet.bytes()), extra ? copy(extra.bytes()) : bytes{}, info,
                                 packet.front_room(), packet.discontinuity()});
        }
        return answer();
    }

    void on_source_flag_changed(const std::shared_ptr<data_source>&, std::uint32_t bit, bool set) override
    {
        flag_changes.emplace_back(bit, set);
    }

    std::vector<delivered_packet> take()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_packets, {});
    }

    std::size_t count()
    {
        const std::lock_guard lock(m_mutex);
        return m_packets.size();
    }

    std::function<bool()> answer = [] { return true; };
    std::vector<std::pair<unsigned, bool>> flag_changes;

private:
    std::mutex m_mutex;
    std::vector<delivered_packet> m_packets;
};

// The source holds a plain pointer to the consumer. Members are destroyed in reverse order, so the
// source is declared last and goes first.
class source_fixture : public testing::Test {
protected:
    ~source_fixture() override
    {
        if (source) source->stop();
    }

    void make(ts_udp_source_2::options settings = {})
    {
        // Stops the old source before a new one takes over the same consumer.
        if (source) source->stop();
        source = std::make_shared<ts_udp_source_2>(&consumer, io, std::move(settings));
    }

    void start(ts_udp_source_2::options settings = {}, const ts_udp_source_2::start_options& how = {})
    {
        make(std::move(settings));
        // A failure here leaves only this helper; the test itself goes on.
        ASSERT_TRUE(source->start(how));
    }

    /// What was delivered since the last call, without the one-byte payload headers.
    std::vector<bytes> payloads()
    {
        // Strips exactly one byte, so it fits sources whose options give a one-byte header, not
        // those with tags or local time stamps. It drains the same record as take.
        std::vector<bytes> all;
        for (const delivered_packet& packet : consumer.take())
            all.emplace_back(packet.data.begin() + 1, packet.data.end());
        return all;
    }

    source_stats stats()
    {
        source_stats figures;
        // An ASSERT would not compile in a function that returns a value.
        EXPECT_TRUE(source->get_stats(figures));
        return figures;
    }

    io_context io;
    recording_consumer consumer;
    std::shared_ptr<ts_udp_source_2> source;
};

}  // namespace vemo::test
