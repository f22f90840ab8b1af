// What FEC costs for each source packet, per code and kernel build, beside the cost of sending one.
// Compare the per_packet columns of one run: 'U' with AVX2 should be at least ten times as fast as its
// baseline build, and 'T' at 28 + 6 should cost under a third of a bare sendto.

#include "reliability/erasure/erasure_code.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>

namespace vemo {
namespace {

/// The length field, and a media header, flag byte and seven transport-stream packets, rounded to words.
constexpr segment_sizes sizes{2, 1330};

benchmark::Counter time_per_packet(size_t packets_per_iteration)
{
    return {static_cast<double>(packets_per_iteration),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert};
}

/// All the work for one block: setting the code up and computing every FEC packet.
void encode_block(benchmark::State& state, char type, kernel_build build)
{
    const auto k = static_cast<unsigned>(state.range(0));
    const auto n = k + static_cast<unsigned>(state.range(1));

    // Random bytes, like compressed video, reach every entry of the tables.
    std::vector<uint8_t> data(k * symbol_size(sizes));
    std::ranges::generate(data, std::mt19937());
    std::vector<symbol_view> sources;
    for (unsigned i = 0; i < k; ++i) {
        const auto packet = std::span(data).subspan(i * symbol_size(sizes), symbol_size(sizes));
        sources.push_back({packet.first(sizes[0]), packet.subspan(sizes[0])});
    }

    const auto code = erasure_code::make(type, build);
    std::vector<uint8_t> output(symbol_size(sizes));
    for (auto _ : state) {
        code->create(k, n);
        code->set_sources(sources, sizes);
        for (unsigned position = k; position < n; ++position) code->encode(position, output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_packet"] = time_per_packet(k);
}

void block_sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"k", "fec"})->Args({28, 6})->Args({106, 21});
}

// Only the builds that this processor runs. A skipped run has no per_packet column: had the CSV report met
// one first, its header would lack the column, and it would abort at the first run that has it.
[[maybe_unused]] const bool registered = [] {
    constexpr std::pair<const char*, kernel_build> builds[] = {
        {"baseline", kernel_build::baseline}, {"avx2", kernel_build::avx2}, {"avx512", kernel_build::avx512}};
    for (const char type : {'U', 'T'})
        for (const auto& [name, build] : builds)
            if (cpu_supports(build))
                block_sizes(benchmark::RegisterBenchmark(
                    ("encode_block/" + std::string(1, type) + '_' + name).c_str(), encode_block, type,
                    build));
    return true;
}();

/// Sends over loopback, to a socket that is emptied between the timed batches.
void bare_sendto(benchmark::State& state)
{
    constexpr size_t batch = 32;
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in loopback{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    auto* address = reinterpret_cast<sockaddr*>(&loopback);
    socklen_t length = sizeof loopback;
    if (bind(receiver, address, length) != 0 || getsockname(receiver, address, &length) != 0)
        state.SkipWithError("no loopback socket");

    std::vector<uint8_t> packet(sizes[1]);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) sendto(sender, packet.data(), packet.size(), 0, address, length);
        state.PauseTiming();
        while (recv(receiver, packet.data(), packet.size(), MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    state.counters["per_packet"] = time_per_packet(batch);
    close(sender);
    close(receiver);
}

BENCHMARK(bare_sendto);

}  // namespace
}  // namespace vemo
