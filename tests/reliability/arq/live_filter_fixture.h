/*
 * Base for tests of the live send filter: start builds a filter that sends into a recording sink,
 * put feeds it payloads, and request asks for packets again and returns what was resent. Call
 * start first, because filter is null until then.
 */
#pragma once

#include "recording_handler.h"
#include "reliability/arq/vemo_live_send_filter.h"
#include "support/manual_clock.h"

#include <gmock/gmock.h>

namespace vemo::test {

class live_filter_fixture : public testing::Test {
protected:
    struct setup {
        live_send_filter::options filter{};
        qos_send_filter::fec_options fec{};
        uint32_t latency_ms = 1000;
        int packet_rate = 1000;
        bool high = false;
    };

    void start(const setup& with)
    {
        filter = std::make_unique<vemo_live_send_filter>(sink, with.filter);
        filter->set_stream_id(0xA1B2C3D4);
        filter->set_latency(with.latency_ms, with.high);
        filter->start({.max_packet_rate = with.packet_rate, .fec = with.fec});
        in_fragments = with.filter.fragment_lists;
        // Drops whatever was sent during setup, so tests see only their own packets.
        sink.sent.clear();
    }

    /// Sends a payload that depends on the sequence number, in the form that the filter was set up for.
    bool put(uint32_t sequence, size_t size = 20, uint32_t timestamp = 0)
    {
        const buffer_handle payload =
            buffer_handle::copy_of(random_bytes(size, sequence), packet_header_size);
        // Fills the space for the header with 0xFF, so that a header byte the filter forgets to
        // write does not pass for a zero.
        std::fill_n(payload.data() - packet_header_size, packet_header_size, 0xFF);
        if (!in_fragments) return filter->put({}, payload, sequence, timestamp);

        fragment_list rest;
        rest.append({payload, 1, 5});
        // The first byte travels alone, then 5, then the rest: 20 bytes split into 1 + 5 + 14. The
        // size must be at least 6, or size - 6 wraps.
        rest.append({payload, 6, size - 6});
        return filter->put_fragments(payload.data()[0], rest, sequence, timestamp);
    }

    /// Requests packets, and returns the low 16 bits of the sequence numbers that come.
    template <class Sequence = uint16_t>
    std::vector<uint16_t> request(std::vector<std::type_identity_t<Sequence>> sequences)
    {
        // Marks where the answer begins, as the sink still holds everything sent before.
        const size_t before = sink.sent.size();
        EXPECT_TRUE(filter->handle_message(request_for(sequences)));
        std::vector<uint16_t> resent;
        for (size_t i = before; i < sink.sent.size(); ++i) resent.push_back(sink.sent[i].sequence());
        return resent;
    }

    std::vector<recording_handler::datagram> fec_packets() const
    {
        auto packets = sink.sent;
        std::erase_if(packets, [](const auto& packet) { return !is_fec_packet(packet.type()); });
        return packets;
    }

    manual_clock time;
    // Declared before filter, and so destroyed after it, because the filter sends into this sink.
    recording_handler sink;
    std::unique_ptr<vemo_live_send_filter> filter;
    bool in_fragments = false;
};

}  // namespace vemo::test
