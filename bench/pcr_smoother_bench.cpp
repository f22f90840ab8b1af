// How far from an even pace the smoother lets a stream out, in real time. A 4 Mbit/s stream is fed in bursts
// of 200 ms with 500 ms of smoothing. The error of a buffer is its distance from an ideal schedule, one every
// 2.632 ms, that is laid through the median buffer.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/common/runtime/clock.h"
#include "ts/source/pcr_smoother.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

constexpr std::int64_t buffer_us = 2632;
constexpr int buffers_per_burst = 76;
constexpr int buffers_per_pcr = 8;
constexpr int bursts = 25;
/// The smoother needs the first bursts to find the sender's clock.
constexpr int settling_buffers = 5 * buffers_per_burst;

struct recorder final : packet_output {
    void on_output_packet(bool, buffer_handle, std::uint32_t, packet_labels labels) override
    {
        if (labels.extra >= settling_buffers) delays_us.push_back(now_us() - labels.extra * buffer_us);
    }
    std::vector<std::int64_t> delays_us;
};

buffer_handle buffer_number(int index)
{
    std::array<std::uint8_t, ts_datagram_size> bytes{ts_sync_byte, 0, 33, 0x30, ts_af_pcr_length};
    if (index % buffers_per_pcr == 0) ts_af_set_pcr(&bytes[ts_header_size], index * buffer_us * 27);
    return buffer_handle::copy_of(bytes);
}

void feed_in_bursts(pcr_smoother& smoother)
{
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < bursts * buffers_per_burst; ++index) {
        if (index % buffers_per_burst == 0) std::this_thread::sleep_until(start + index * buffer_us * 1us);
        smoother.put(buffer_number(index), {.labels = {.extra = index}});
    }
}

void pacing_error(benchmark::State& state)
{
    recorder output;
    for (auto _ : state) {
        pcr_smoother smoother(output, {.id = "bench", .latency_ms = 500});
        feed_in_bursts(smoother);
    }

    std::vector<std::int64_t>& errors = output.delays_us;
    if (errors.empty()) return state.SkipWithError("nothing came out");
    std::ranges::sort(errors);
    const std::int64_t median = errors[errors.size() / 2];
    for (std::int64_t& error : errors) error = std::abs(error - median);
    std::ranges::sort(errors);

    state.counters["median_us"] = static_cast<double>(errors[errors.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(errors[errors.size() * 99 / 100]);
}

BENCHMARK(pacing_error)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vemo
