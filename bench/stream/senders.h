#pragma once

/// The two things that are compared, a stream of the library and a bare socket, and the loop that feeds both.
/// Each is used by one thread at a time.

#include <netinet/in.h>
#include <vemo.h>

#include <atomic>
#include <thread>

#include "support/rig/synthetic_stream.h"

namespace vemo::bench {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int mbit = 1'000'000;

struct stream_settings {
    int bitrate = 8 * mbit;
    int latency_ms = 6000;
    bool compressed = false;
    /// Encrypts with AES-128 under this key, unless it is null.
    const char* key = nullptr;
    int fec_percent = 0;
    int fec_block_ms = 30;
    /// With VEMO_RATE_CONTROL_ENCODER, the library steers an encoder that starts at `bitrate`, and writes
    /// each new target here; null for no rate control.
    std::atomic<std::uint32_t>* encoder_target = nullptr;
};

/// An open stream to a port on loopback. Any failure throws.
class library_sender {
public:
    library_sender(std::uint16_t port, const stream_settings& settings);
    library_sender(const library_sender&) = delete;
    ~library_sender();

    void send(rig::byte_view unit, std::int32_t timestamp);

private:
    stream_handle* m_handle = nullptr;
};

/// The least that a sender can do: one sendto for each packet.
class bare_sender {
public:
    explicit bare_sender(std::uint16_t port);
    bare_sender(const bare_sender&) = delete;
    ~bare_sender();

    void send(rig::byte_view unit, std::int32_t timestamp);

private:
    int m_socket;
    sockaddr_in m_to;
};

/// One of a few hundred different 1316-byte packets.
rig::byte_view sample_unit(std::int64_t number);

/// Sends a batch each millisecond, at the bit/s that `bitrate()` gives for that millisecond, and returns the
/// number of packets. It takes longer than `length` only if the sender cannot keep up.
template <class Sender, class Bitrate>
std::int64_t feed_at(Sender& sender, Bitrate bitrate, milliseconds length)
{
    // Counted in thousandths of a bit, so that a millisecond at any bitrate adds a whole number.
    constexpr std::int64_t unit_millibits = rig::unit_size * 8 * 1000;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    std::int64_t owed_millibits = 0;
    for (milliseconds elapsed = 1ms; elapsed <= length; ++elapsed) {
        std::this_thread::sleep_until(start + elapsed);
        const auto timestamp = static_cast<std::int32_t>((start + elapsed).time_since_epoch() / 1ms * 90);
        for (owed_millibits += bitrate(); owed_millibits >= unit_millibits; owed_millibits -= unit_millibits)
            sender.send(sample_unit(sent++), timestamp);
    }
    return sent;
}

/// The same at a fixed bitrate.
template <class Sender>
std::int64_t feed(Sender& sender, int bitrate, milliseconds length)
{
    return feed_at(
        sender, [bitrate] { return std::int64_t{bitrate}; }, length);
}

}  // namespace vemo::bench
