// Compressing and restoring one datagram, beside copying it. Compare the times of one run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "ts/toolkit/ts_compressor.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

/// Enough different datagrams that the processor cannot learn their branches.
constexpr std::size_t datagram_count = 64;

/// Random bytes, like coded video, with some of the seven packets replaced by null packets.
std::vector<buffer_handle> datagrams(std::int64_t null_packets)
{
    std::mt19937 random;
    std::vector<buffer_handle> all;
    while (all.size() < datagram_count) {
        std::array<std::uint8_t, ts_datagram_size> bytes;
        std::ranges::generate(bytes, std::ref(random));
        for (std::size_t i = 0; i < ts_packets_per_datagram; ++i) {
            store_be<std::uint32_t>(&bytes[i * ts_packet_size], 0x47002110);
            if (std::cmp_less(i, null_packets)) ts_write_null_packet(&bytes[i * ts_packet_size]);
        }
        all.push_back(buffer_handle::copy_of(bytes));
    }
    return all;
}

template <class Operation>
void measure(benchmark::State& state, const std::vector<buffer_handle>& inputs, Operation operation)
{
    buffer_handle output = buffer_handle::allocate(ts_compressor::buffer_size);
    std::size_t next = 0;
    for (auto _ : state) {
        operation(inputs[next++ % datagram_count], output);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{ts_datagram_size});
}

void copy(benchmark::State& state)
{
    measure(state, datagrams(0), [](const buffer_handle& in, buffer_handle& out) {
        std::memcpy(out.data(), in.data(), in.size());
    });
}

/// Without null packets it soon stops trying, so that case shows what an idle compressor costs.
void compress(benchmark::State& state)
{
    ts_compressor compressor;
    measure(state, datagrams(state.range(0)),
            [&](const buffer_handle& in, buffer_handle& out) { compressor.compress_buffer_to(in, out); });
}

void decompress(benchmark::State& state)
{
    std::vector<buffer_handle> inputs = datagrams(state.range(0));
    for (buffer_handle& input : inputs) input = ts_compressor().compress_buffer(input);
    measure(state, inputs,
            [](const buffer_handle& in, buffer_handle& out) { ts_compressor::decompress_to(in, 0, out); });
}

BENCHMARK(copy);
BENCHMARK(compress)->ArgName("null_packets")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(decompress)->ArgName("null_packets")->Arg(1)->Arg(4);

}  // namespace
}  // namespace vemo
