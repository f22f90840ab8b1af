/*
 * Sends packets to a port on loopback, either through a stream of the library or through a plain
 * UDP socket. Both senders offer the same send call, so one feeding loop can drive either; the
 * bare one ignores the timestamp. A failed open or send throws, which ends the measurement. The
 * payload comes from one synthetic stream that all senders share.
 */
#include "senders.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace vemo::bench {
namespace {

void check(vemo_result result, const char* function)
{
    if (result != VEMO_OK) throw std::runtime_error(function + (" returned " + std::to_string(result)));
}

}  // namespace

library_sender::library_sender(std::uint16_t port, const stream_settings& settings)
{
    constexpr std::string_view name = "bench";
    constexpr std::string_view address = "127.0.0.1";
    const char* host = address.data();
    const std::int32_t host_length = address.size();

    // The host fields take arrays; with one host, the address of a single local serves as each
    // array. Those pointers are good only until this constructor returns.
    vemo_stream_config config{};
    vemo_prepare_configuration(&config, nullptr, nullptr);
    config.sz_stream_id = name.data();
    config.stream_id_len = name.size();
    config.sz_hosts = &host;
    config.host_lens = &host_length;
    config.ports = &port;
    config.num_hosts = 1;
    config.max_bitrate = settings.bitrate;
    config.max_latency = settings.latency_ms;
    config.compressed = settings.compressed;
    config.encryption_type = settings.key ? VEMO_CIPHER_AES128 : VEMO_CIPHER_NONE;
    config.encryption_key = settings.key;
    config.fec_overhead = settings.fec_percent;
    config.fec_block_ms = settings.fec_block_ms;
    if (!settings.encoder_target) {
        check(vemo_open_stream(nullptr, &m_handle, config), "vemo_open_stream");
        return;
    }
    config.limited = VEMO_RATE_CONTROL_ENCODER;
    // Stored before the stream opens, so that a host that reads the target before the first call
    // of the setter finds the starting bitrate.
    settings.encoder_target->store(settings.bitrate);
    // A lambda without captures converts to a plain function pointer, so the atomic travels
    // through setter_param and must outlive the stream.
    const vemo_encoder_control encoder{
        .enc_ctrl_max = static_cast<std::uint32_t>(settings.bitrate),
        .setter = [](std::uint32_t bitrate, std::uint8_t /*key_frame*/,
                     void* target) { static_cast<std::atomic<std::uint32_t>*>(target)->store(bitrate); },
        .setter_param = settings.encoder_target};
    check(vemo_open_stream(&encoder, &m_handle, config), "vemo_open_stream");
}

library_sender::~library_sender()
{
    vemo_close_stream(m_handle);
}

void library_sender::send(rig::byte_view unit, std::int32_t timestamp)
{
    const auto length = static_cast<std::int32_t>(unit.size());
    check(vemo_send_frame(m_handle, unit.data(), length, timestamp), "vemo_send_frame");
}

bare_sender::bare_sender(std::uint16_t port)
    : m_socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      m_to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}}
{}

bare_sender::~bare_sender()
{
    close(m_socket);
}

void bare_sender::send(rig::byte_view unit, std::int32_t /*timestamp*/)
{
    if (sendto(m_socket, unit.data(), unit.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to) < 0)
        throw std::system_error(errno, std::generic_category(), "sendto");
}

rig::byte_view sample_unit(std::int64_t number)
{
    constexpr std::size_t units = 256;
    // Built once, on the first call, even when several feeding threads arrive together; the
    // returned views stay valid afterwards. Packet 257 is unit 1 again, at byte 1316.
    static const rig::bytes stream = rig::synthetic_stream(units);
    return rig::byte_view(stream).subspan(number % units * rig::unit_size, rig::unit_size);
}

}  // namespace vemo::bench
