// Muxing one picture and one audio frame into datagrams, beside copying the same bytes into datagrams.
// Compare the rates of one run.

#include <benchmark/benchmark.h>

#include <cstring>

#include "ts/mux/muxy.h"

namespace vemo {
namespace {

constexpr std::uint16_t video_pid = 33;
constexpr std::uint16_t audio_pid = 34;
constexpr std::int64_t frame_ticks = 3600;
constexpr std::size_t audio_size = 600;

using datagram = std::array<std::uint8_t, ts_datagram_size>;

/// A P slice of the size that the benchmark's argument gives.
std::vector<std::uint8_t> picture(const benchmark::State& state)
{
    std::vector<std::uint8_t> frame{0, 0, 0, 1, 0x41, 0x9A};
    frame.resize(static_cast<std::size_t>(state.range(0)), 0xA5);
    return frame;
}

void copy(benchmark::State& state)
{
    const std::vector<std::uint8_t> frames(static_cast<std::size_t>(state.range(0)) + audio_size);
    datagram out;
    for (auto _ : state) {
        for (std::size_t at = 0; at < frames.size(); at += out.size()) {
            std::memcpy(out.data(), &frames[at], std::min(out.size(), frames.size() - at));
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * std::ssize(frames));
}

/// The time includes the copy of each frame into its sample.
void mux(benchmark::State& state, bool low_latency)
{
    const std::vector<std::uint8_t> video = picture(state);
    const std::vector<std::uint8_t> audio(audio_size);
    // A fifth more than the frames need, so that the constant rate has some null packets.
    const auto bitrate = static_cast<std::int32_t>((video.size() + audio.size()) * 8 * 25 * 6 / 5);

    muxy muxer;
    muxer.add_source({video_pid, video_pid, stream_type_h264, 51, 110, bitrate});
    muxer.add_source({audio_pid, audio_pid, stream_type_aac_adts, 0, 0, 256'000});
    muxer.generate_pat(32, 1);
    muxer.generate_pmt(32, video_pid);

    datagram out;
    std::int64_t time = 0;
    for (auto _ : state) {
        const media_sample::properties stamps{.pts = time, .dts = time};
        time += frame_ticks;
        muxer.push_frame(video_pid, std::make_shared<media_sample>(video, stamps));
        muxer.push_frame(audio_pid, std::make_shared<media_sample>(audio, stamps));
        if (!muxer.is_initialized())
            muxer.init({.target_bitrate = static_cast<std::uint32_t>(bitrate),
                        .pcr_pid = video_pid,
                        .low_latency = low_latency});
        while (muxer.read_data(out.data(), ts_packets_per_datagram).packets > 0)
            benchmark::DoNotOptimize(out);
    }
    if (muxer.get_resets() + muxer.get_push_failures() > 0) state.SkipWithError("the muxer did not keep up");
    state.SetBytesProcessed(state.iterations() * (std::ssize(video) + std::ssize(audio)));
}

void picture_sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("picture_bytes")->Arg(5'000)->Arg(40'000)->Arg(250'000);
}

BENCHMARK(copy)->Apply(picture_sizes);
BENCHMARK_CAPTURE(mux, low_latency, true)->Apply(picture_sizes);
BENCHMARK_CAPTURE(mux, constant_rate, false)->Apply(picture_sizes);

}  // namespace
}  // namespace vemo
