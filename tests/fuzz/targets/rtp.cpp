// Datagrams into a listening source: bare transport stream, RTP, and RTP with row and column FEC.

#include "fuzz/fixed_clock.h"
#include "fuzz/target.h"
#include "support/rig/wire.h"
#include "support/ts_builders.h"
#include "ts/source/ts_udp_source_2.h"

namespace vemo::fuzz {
namespace {

using namespace test;

/// `media` and `fec` make well-formed packets from a few bytes, so that an input can hold whole matrices.
enum class step { datagram, media, skip, fec, wait, count };

// Drives a source without a socket: datagrams are handed straight to its receive handler, and its
// packets come back through put_packet(). Media, skip and FEC steps share one sequence counter,
// which is what lets FEC refer to packets of earlier steps.
class listening_source final : source_consumer {
public:
    explicit listening_source(input& script)
    {
        const auto mode = static_cast<ts_input_mode>(script.u8() % 3);
        const std::uint8_t flags = script.u8();
        // The cast is needed because the base is private, and make_shared could not convert the
        // pointer itself. The capacity is the third byte read, after mode and flags, so 8 means
        // 16.
        m_source = std::make_shared<ts_udp_source_2>(
            static_cast<source_consumer*>(this), m_io,
            ts_udp_source_2::options{.bitrate = 8'000'000,
                                     .mode = mode,
                                     .pmt_fixing = bool(flags & 1),
                                     .statistics_flags = bool(flags & 2),
                                     .reorder_capacity = script.u8() * 2u,
                                     .keep_rtp_header = bool(flags & 4),
                                     .dejitter_latency_ms = flags & 8 ? 200 : 0,
                                     .use_rtp_timestamps = bool(flags & 16)});
        m_source->set_compression(flags & 32, false);
        m_source->start({});
        if (flags & 64) m_source->mark_pending();
    }

    // The source holds a plain pointer to this object, so it is stopped before any member goes
    // away.
    ~listening_source() { m_source->stop(); }

    void receive(byte_view datagram, std::uint8_t route = 0)
    {
        // Bit 2 of the route picks the sender's port, and the remainder by 3 picks the path. A
        // route of 5 means port 5000 and path 2.
        const udp_endpoint sender(asio::ip::address_v4::loopback(), route & 4 ? 5000 : 6000);
        // The copy leaves as much room in front as the source asks for its headers.
        m_source->handleReceive({}, datagram.size(),
                                buffer_handle::copy_of(datagram, m_source->get_header_overhead()), route % 3,
                                sender, {true, static_cast<std::uint32_t>(now_90khz())});
    }

    /// Each bit of `lost` drops one of eight packets.
    void receive_media(std::uint8_t lost)
    {
        // The sequence also moves on for a dropped packet, which is what makes the gap. A `lost`
        // of 0x12 drops the second and the fifth.
        for (int i = 0; i < 8; ++i, ++m_sequence) {
            if (!(lost >> i & 1)) receive(media(m_sequence));
        }
    }

    void skip(std::uint16_t count) { m_sequence += count; }

    void receive_fec(input& script)
    {
        // Counts back from the next sequence number to be sent, and wraps at 16 bits.
        const std::uint16_t first = m_sequence - script.u8();
        const std::uint8_t stride = script.u8() % 24;
        const std::uint8_t count = script.u8() % 24 + 1;
        std::vector<bytes> covered;
        // The packets are made anew from their sequence numbers, including those that were
        // dropped, so the FEC fits what was sent. A stride of 0 covers the same packet several
        // times.
        for (int i = 0; i < count; ++i)
            covered.push_back(media(static_cast<std::uint16_t>(first + i * stride)));
        bytes packet = fec_packet(covered, 0, 1, count);
        // Byte 24 of the packet holds the direction, with 0x40 for a row, and byte 25 the distance
        // between covered packets. Neighbouring packets, at a stride of 1, form a row.
        packet[24] = stride == 1 ? 0x40 : 0;
        packet[25] = stride;
        // Rows arrive on path 2 and columns on path 1, both from port 6000, since neither value
        // has bit 2 set.
        receive(packet, stride == 1 ? 2 : 1);
    }

    void wait(std::chrono::milliseconds time)
    {
        // Moves the fixed clock, so even a long wait costs no real time. The statistics are asked
        // for afterwards, so that they are worked out at the new time.
        m_clock.advance(time);
        source_stats stats;
        m_source->get_stats(stats);
    }

private:
    static bytes media(std::uint16_t sequence)
    {
        // Depends on nothing but the sequence number; receive_fec() relies on this to rebuild
        // identical packets. The low four bits of the packet's header, its continuity counter,
        // follow the sequence.
        return rtp_packet(sequence, sequence * 90u, padded_packet(big_endian(0x47002110 | sequence % 16, 4)));
    }

    bool put_packet(const buffer_handle& packet, const buffer_handle&, const source_packet_info&) override
    {
        touch(packet.bytes());
        return true;
    }

    // Declared ahead of the source, and therefore made before it and destroyed after it.
    fixed_clock m_clock;
    io_context m_io;
    std::shared_ptr<ts_udp_source_2> m_source;
    std::uint16_t m_sequence = 0;
};

void run(input script)
{
    listening_source source(script);
    // The cap on steps bounds the work that one long input can cause.
    for (int steps = 0; steps < 100 && !script.empty(); ++steps) {
        switch (script.choice<step>()) {
        case step::datagram: {
            const std::uint8_t route = script.u8();
            source.receive(script.list(), route);
            break;
        }
        case step::media: source.receive_media(script.u8()); break;
        case step::skip: source.skip(script.u16()); break;
        case step::fec: source.receive_fec(script); break;
        default: source.wait(script.u16() * 1ms);
        }
    }
}

std::vector<bytes> seeds()
{
    const auto datagram = [](const bytes& data) {
        // Route 0 sends the datagram down the media path, from port 6000.
        return rig::writer().u8(int(step::datagram)).u8(0).list(data).data();
    };
    // Four columns and four rows; the loss comes after the receiver has seen the FEC.
    const auto matrix = [](std::uint8_t lost) {
        // Two media steps make sixteen packets, with losses only among the first eight. A loss of
        // 0x13 takes 0, 1 and 4, leaving two gaps in the first row and in the first column. Packet
        // 1 is alone in its column and 4 in its row, so once either is restored, 0 can follow.
        bytes steps{int(step::media), lost, int(step::media), 0};
        for (std::uint8_t i = 0; i < 4; ++i) {
            // A count byte of 3 means four packets. For i = 1 this row covers packets 4 to 7 of
            // the sixteen, and the column below covers 1, 5, 9 and 13.
            steps = join({steps, {int(step::fec), std::uint8_t(16 - 4 * i), 1, 3}});
            steps = join({steps, {int(step::fec), std::uint8_t(16 - i), 4, 3}});
        }
        return steps;
    };
    // 0x03E8, low byte first, is 1000 ms.
    const bytes second{int(step::wait), 0xE8, 0x03};
    const std::vector<bytes> packets{rtp_packet(48, 0, null_packet()), rtp_packet(49, 0, pcr_packet(33, 1))};
    const bytes extended =
        join({from_hex("b1210001 00000000 0000abcd 00000001 bede0001 00000000"), null_packet()});

    // Each seed starts with mode, flags and reorder capacity. The flags 0x2B turn on PMT fixing,
    // statistics, dejittering and compression; 0x5A turns on statistics, dejittering, RTP
    // timestamps and the pending mark.
    return {join({{int(ts_input_mode::raw), 0x2B, 8}, datagram(pcr_packet(33, 1)), second}),
            join({{int(ts_input_mode::rtp), 0x5A, 8}, datagram(extended), matrix(0x12), second, matrix(0)}),
            join({{int(ts_input_mode::rtp_with_fec), 0, 8},
                  matrix(0),
                  matrix(0x13),
                  matrix(0x40),
                  second,
                  datagram(packets[0]),
                  datagram(fec_packet(packets, 0, 1, 2)),
                  matrix(0x03)})};
}

const target rtp("rtp", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
