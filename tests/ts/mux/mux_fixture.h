// A muxer whose output is kept, and the sources and frames that most tests give it.
#pragma once

#include <gmock/gmock.h>

#include "support/log_capture.h"
#include "support/media_clip.h"
#include "support/ts_builders.h"
#include "ts/mux/muxy.h"

namespace vemo::test {

constexpr std::uint16_t pmt_pid = 0x20;
constexpr std::uint16_t video_pid = 0x21;
constexpr std::uint16_t audio_pid = 0x22;
constexpr std::uint16_t private_pid = 0x23;

/// Every source has its PID as its index.
inline muxy_source_info source(std::uint8_t es_type, std::uint16_t pid, bytes descriptors = {})
{
    return {pid, pid, es_type, 41, 100, 256'000, std::move(descriptors)};
}

inline const muxy_source_info h264_source = source(stream_type_h264, video_pid);
inline const muxy_source_info aac_source = source(stream_type_aac_adts, audio_pid);
inline const muxy_source_info cue_source = source(0x86, private_pid);

constexpr muxy::options low_latency{
    .target_bitrate = 8'000'000, .pcr_pid = video_pid, .low_latency = true, .buffering_ms = 250};
/// One packet every 90 ticks.
constexpr muxy::options constant_rate{.target_bitrate = 1'504'000, .pcr_pid = video_pid, .buffering_ms = 200};

inline const bytes idr_frame = from_hex("00000001 65 8884");
inline const bytes p_frame = from_hex("00000001 41 9a00");

inline sample_ptr sample(const bytes& frame, const media_sample::properties& properties = {})
{
    return std::make_shared<media_sample>(frame, properties);
}

struct test_muxer : muxy {
    explicit test_muxer(std::initializer_list<muxy_source_info> sources, std::uint16_t pcr_pid = video_pid)
    {
        for (const muxy_source_info& info : sources) EXPECT_EQ(add_source(info), add_result::added);
        generate_pat(pmt_pid, 1);
        EXPECT_TRUE(generate_pmt(pmt_pid, pcr_pid));
    }

    void push(std::uint16_t pid, const bytes& frame, optional_time pts = {}, optional_time dts = {})
    {
        EXPECT_TRUE(push_frame(pid, sample(frame, {.pts = pts, .dts = dts})));
    }

    /// Reads until nothing is due, and returns the PIDs of the new packets.
    std::vector<unsigned> read(bool drain = false)
    {
        std::vector<unsigned> pids;
        read_result result;
        do {
            // A block of exactly the size asked for, so that a packet too many is an overflow.
            bytes packet(ts_packet_size);
            result = read_data(packet.data(), 1, drain);
            EXPECT_LE(result.packets, 1u) << "more packets than were asked for";
            if (result.packets == 0) break;
            pids.push_back(pid_of(packet));
            output.insert(output.end(), packet.begin(), packet.end());
        } while (!result.stopped);
        stopped = result.stopped;
        return pids;
    }

    /// Reads to the end of what is queued. A last video frame at `time`, which must be after all the others,
    /// keeps the clock going until they have gone, and is left out of the output. Where there is audio, an
    /// audio frame at the same time, which does not go out, keeps the muxer from waiting for one.
    void finish(std::int64_t time)
    {
        push_frame(audio_pid, sample({1}, {.pts = time}));
        push(video_pid, p_frame, time, time);
        read();
        ASSERT_GE(output.size(), ts_packet_size);
        const std::uint8_t* last = packet(output.size() / ts_packet_size - 1);
        ASSERT_TRUE(ts_get_pid(last) == video_pid && ts_get_pusi(last)) << "the last frame did not go out";
        output.resize(output.size() - ts_packet_size);
    }

    /// The places in the output of the packets of a PID; with `content`, of those that carry a payload.
    std::vector<std::size_t> slots_of(unsigned pid, bool content = false) const
    {
        std::vector<std::size_t> slots;
        for (std::size_t slot = 0; slot < output.size() / ts_packet_size; ++slot)
            if (ts_get_pid(packet(slot)) == pid && (!content || ts_has_payload(packet(slot))))
                slots.push_back(slot);
        return slots;
    }

    const std::uint8_t* packet(std::size_t slot) const { return &output.at(slot * ts_packet_size); }

    /// A value of each PES packet of a PID.
    std::vector<std::int64_t> times_of(unsigned pid,
                                       std::int64_t coded_frame::*time = &coded_frame::pts) const
    {
        std::vector<std::int64_t> times;
        for (const coded_frame& frame : pes_frames(output, pid)) times.push_back(frame.*time);
        return times;
    }

    bytes output;
    bool stopped = false;
};

}  // namespace vemo::test
