// What a network adds to the system call that sends a media datagram. Compare the rows of one run.

#include "core/common/security/openssl_aes_encryption.h"
#include "core/common/udp/udp_network_single.h"

#include <benchmark/benchmark.h>

namespace vemo {
namespace {

constexpr std::size_t header_bytes = 12;
constexpr std::size_t payload_bytes = 1317;

/// A network, and a loopback socket that nobody reads: the kernel does all the work of delivery and then
/// drops the datagram.
struct loopback_pair {
    loopback_pair() { network->start_on_port({.local_ip = "127.0.0.1"}); }
    ~loopback_pair() { network->stop(); }

    io_context io;
    asio::ip::udp::socket sink{io, {asio::ip::address_v4::loopback(), 0}};
    const udp_endpoint to = sink.local_endpoint();
    const std::shared_ptr<UDPNetwork> network = std::make_shared<UDPNetworkSingle>(io, nullptr);
};

buffer_handle zeros(std::size_t size)
{
    return buffer_handle::copy_of(std::vector<std::uint8_t>(size));
}

void bare_sendto(benchmark::State& state)
{
    const loopback_pair link;
    const int descriptor = link.network->get_socket();
    const auto packet = zeros(header_bytes + payload_bytes);
    for (auto _ : state)
        ::sendto(descriptor, packet.data(), packet.size(), 0, link.to.data(), link.to.size());
}

void network_one_part(benchmark::State& state)
{
    const loopback_pair link;
    const auto packet = zeros(header_bytes + payload_bytes);
    for (auto _ : state) link.network->send_parts(link.to, 0, packet, {}, {}, false);
}

void network_two_parts(benchmark::State& state)
{
    const loopback_pair link;
    const auto header = zeros(header_bytes);
    const auto payload = zeros(payload_bytes);
    for (auto _ : state) link.network->send_parts(link.to, 0, header, payload, {}, false);
}

/// The payload cipher of an encrypted stream, with a fresh IV for each datagram as the sender sets it.
void aes_128_counter_mode(benchmark::State& state)
{
    openssl_aes_encryption cipher(aes_cipher_choice::aes128, static_cast<aes_engine>(state.range(0)));
    const std::vector<std::uint8_t> key(16, 7);
    std::vector<std::uint8_t> iv(openssl_aes_encryption::iv_size), payload(payload_bytes);
    if (!cipher.set_key(key)) state.SkipWithError("no key");
    for (auto _ : state) {
        ++iv.back();
        cipher.set_iv(iv);
        benchmark::DoNotOptimize(cipher.encrypt(payload));
    }
}

BENCHMARK(bare_sendto);
BENCHMARK(network_one_part);
BENCHMARK(network_two_parts);
BENCHMARK(aes_128_counter_mode)
    ->ArgName("engine")
    ->Arg(static_cast<int>(aes_engine::fastest))
    ->Arg(static_cast<int>(aes_engine::openssl));

}  // namespace
}  // namespace vemo
