// Frames with any bytes and any times into the muxer, in both its modes. What comes out must be packets.

#include "fuzz/target.h"
#include "fuzz/video_samples.h"
#include "support/rig/wire.h"
#include "ts/mux/muxy.h"
#include "ts/toolkit/psi_writers.h"

namespace vemo::fuzz {
namespace {

// Builds a muxer from a few settings bytes, then pushes up to sixty frames into it and reads
// packets back after each one. The order of these enumerators matters: a source's value is its
// index in the muxer, its offset from first_pid, and the low two bits of a frame's flags. Time and
// generation carry over from frame to frame, so each frame starts from where the last one left
// them.
enum source : std::uint16_t { video, audio, cues, private_data, source_count };
// Bits of the input's first byte, which set_up() reads once for the whole run.
enum setting : std::uint8_t {
    low_latency = 1,
    empty_pcr = 2,
    drop_null = 4,
    derive_dts = 8,
    no_video = 16,
    opus = 32
};
/// The bits of a frame's first byte, above the two of its source.
enum frame_flag : std::uint8_t {
    no_pts = 4,
    with_dts = 8,
    jump = 16,
    new_generation = 32,
    drain = 64,
    large = 128
};

constexpr std::uint16_t pmt_pid = 32;
// Sources follow on from here by index: video 33, audio 34, cues 35 and private data 36.
constexpr std::uint16_t first_pid = 33;
constexpr std::array video_types{stream_type_h264, stream_type_hevc, stream_type_mpeg2_video};

muxy::options set_up(muxy& muxer, input& script)
{
    const std::uint8_t chosen = script.u8();
    const std::uint8_t video_type = video_types[script.u8() % video_types.size()];
    const auto add = [&](source index, std::uint8_t type, bytes descriptors = {}) {
        muxer.add_source(
            {index, std::uint16_t(first_pid + index), type, 51, 110, 256'000, std::move(descriptors)});
    };
    // With no_video the source is not added, yet run() may still push frames for its index, so the
    // muxer also meets frames of a source it does not know.
    if (!(chosen & no_video)) add(video, video_type);
    // The private stream type does not say what the stream carries. The registration descriptor
    // does: tag 5, length 4 and the letters "Opus".
    if (chosen & opus)
        add(audio, stream_type_private_pes, {0x05, 4, 'O', 'p', 'u', 's'});
    else
        add(audio, stream_type_aac_adts);
    add(cues, stream_type_scte35);
    add(private_data, stream_type_private_pes);

    // The PCR needs a PID that has a source, so it moves from 33 to 34 when there is no video.
    const std::uint16_t pcr_pid = first_pid + (chosen & no_video ? audio : video);
    muxer.generate_pat(pmt_pid, 1);
    muxer.generate_pmt(pmt_pid, pcr_pid);
    // Initializers in braces run in order, so the bitrate byte is read before the buffering byte.
    // The values 100 and 20 give a bitrate of 1,000,000 and 200 ms.
    return {.target_bitrate = script.u8() * 10'000u,
            .pcr_pid = pcr_pid,
            .gen_empty_pcr = bool(chosen & empty_pcr),
            .drop_null = bool(chosen & drop_null),
            .low_latency = bool(chosen & low_latency),
            .buffering_ms = script.u8() * 10,
            .derive_dts = bool(chosen & derive_dts)};
}

void read_packets(muxy& muxer, bool draining, bool must_end)
{
    // At a constant bitrate a gap in the times is filled with null packets, which may be very many.
    bytes unit(ts_datagram_size);
    // In low-latency mode the reads have to reach an empty one, and 10,000 is taken as never
    // ending. Otherwise twenty reads are enough, and the rest is left in the muxer.
    for (int reads = 0; reads < (must_end ? 10'000 : 20); ++reads) {
        const std::size_t packets = muxer.read_data(unit.data(), ts_packets_per_datagram, draining).packets;
        if (packets == 0) return;
        require(is_ts_aligned(byte_view(unit).first(packets * ts_packet_size)), "the muxer writes packets");
    }
    require(!must_end, "in low-latency mode the packets of a frame come to an end");
}

void run(input script)
{
    muxy muxer;
    const muxy::options settings = set_up(muxer, script);
    std::uint64_t time = 0;
    std::uint32_t generation = 0;

    for (int frames = 0; frames < 60 && !script.empty(); ++frames) {
        const std::uint8_t flags = script.u8();
        // A jump adds any 64-bit number, and the unsigned sum may wrap. An ordinary step is at
        // most 255 * 100 = 25,500.
        time += flags & jump ? script.u64() : script.u8() * 100u;
        if (flags & new_generation) ++generation;

        media_sample::properties frame{.source_index = flags % source_count, .generation = generation};
        if (!(flags & no_pts)) frame.pts = static_cast<std::int64_t>(time);
        // The DTS lies up to 32 bits behind the time, wrapping below zero. It does not depend on
        // the PTS, so a frame may have a DTS alone.
        if (flags & with_dts) frame.dts = static_cast<std::int64_t>(time - script.u32());
        bytes data = script.list();
        // Adds up to 255 * 300 = 76,500 zero bytes, which is more than the 16-bit length field of
        // a PES packet can express.
        if (flags & large) data.resize(data.size() + script.u8() * 300u);

        muxer.push_frame(frame.source_index, std::make_shared<media_sample>(data, frame));
        // The first frame is pushed before init. If the muxer is still not initialized afterwards,
        // the next frame tries again.
        if (!muxer.is_initialized()) muxer.init(settings);
        read_packets(muxer, flags & drain, settings.low_latency);
    }
}

std::vector<bytes> seeds()
{
    const auto stream = [](const bytes& settings, const bytes& key_frame) {
        rig::writer script;
        script.raw(settings);
        for (int i = 0; i < 3; ++i) {
            // Flags, time step and data, as run() reads them. A step of 30 moves the time on by
            // 3,000.
            script.u8(video).u8(30).list(key_frame);
            script.u8(audio).u8(3).list(test::from_hex("fff15080 021ffc 210049900219002380"));
        }
        script.u8(cues).u8(0).list(test::from_hex("fc3011 00 0000000000 00fff000 00 0000 7a4fbfff"));
        // The last frame sets drain, so the final reads ask the muxer to give up what it still
        // holds.
        return script.u8(int{private_data} | drain).u8(0).list(bytes(10)).data();
    };
    // The last seed has no video source but still sends empty video frames.
    return {stream({low_latency, 0, 100, 20}, h264_key_frame()),
            stream({low_latency | opus | derive_dts, 1, 100, 20}, hevc_key_frame()),
            stream({empty_pcr, 2, 30, 5}, mpeg2_key_frame()), stream({drop_null | no_video, 0, 30, 5}, {})};
}

const target muxer("muxer", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
