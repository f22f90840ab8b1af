// A host application for end-to-end tests: one stream's configuration and handle, through vemo.h alone.
// It closes its stream when it goes. `stats` may be called from a second thread while the first one sends.
//
//     rig::receiver server;
//     host sender(server.local());
//     sender.config.fec_overhead = 20;
//     ASSERT_EQ(sender.open(), VEMO_OK);
//     ASSERT_EQ(sender.send(clip()), VEMO_OK);
//     EXPECT_TRUE(arrives(server, clip()));
#pragma once

#include "support/log_lines.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"
#include "support/rig/synthetic_stream.h"

#include <gtest/gtest.h>
#include <vemo.h>

#include <atomic>

namespace vemo::test {

using namespace std::chrono_literals;

struct stream_stats {
    vemo_result result = VEMO_OK;
    vemo_connection_status status{};
    vemo_network_stats net{};
    vemo_error_correction_stats ec{};
};

struct pacing {
    std::int64_t bitrate = 8'000'000;  ///< 0 sends as fast as the library takes the data.
    std::size_t unit = rig::unit_size;
};

class host {
public:
    static constexpr const char* user = "operator";
    static constexpr const char* password = "correct-horse-battery";
    static constexpr const char* stream_id = "cam1";
    /// Off in a program whose output is judged.
    static inline std::atomic<bool> explains_failed_opens = true;

    /// The library's defaults, with the names above and these servers.
    explicit host(std::vector<rig::endpoint> servers);
    explicit host(const rig::endpoint& server) : host(std::vector{server}) {}
    host(const host&) = delete;
    ~host() { close(); }

    /// Turns a VEMO_CIPHER_* on, with a key that `receiver_options_for` knows too.
    void use_cipher(int cipher);

    /// Fills the link with FEC packets up to `target`, which padding takes from an encoder control whose
    /// setter does nothing: 20 % FEC, and no compression, so that the wire carries what is sent. Returns the
    /// control to open the stream with.
    vemo_encoder_control pad_up_to(std::uint32_t target);
    /// vemo_open_stream. When it fails, the library's log of the open from warnings up goes to stderr, unless
    /// the program has turned `explains_failed_opens` off.
    vemo_result open(const vemo_encoder_control* encoder = nullptr);
    /// Sends one buffer, stamped with the present time.
    vemo_result send_unit(rig::byte_view unit) const;
    /// Sends data of any length in real time. Stops at the first result that is not VEMO_OK and returns it.
    vemo_result send(rig::byte_view data, const pacing& pace = {}) const;
    stream_stats stats() const;
    void close();

    vemo_stream_config config{};
    stream_handle* handle = nullptr;  ///< Tests that open the stream in another way put the handle here.

private:
    std::vector<rig::endpoint> m_servers;
    std::vector<const char*> m_names;
    std::vector<std::int32_t> m_name_lengths;
    std::vector<std::uint16_t> m_ports;
    std::string m_key;
};

/// Collects the library's lines of `level` and above while it lives, or only lets them be written when it
/// `keeps` none. The library has one log callback, which every library_log alive shares: so a host's open
/// can watch the log while a test does. Tests set the library's log through this class alone. Any thread.
class library_log : public log_lines {
public:
    explicit library_log(std::int32_t level, bool keeps = true);
    library_log(const library_log&) = delete;
    ~library_log();

private:
    static void set_threshold_for_members();
    static void deliver(void*, int level, const char* text);

    const std::int32_t m_level;
    const bool m_keeps;
};

/// A receiver that can decrypt what a host sends after `use_cipher(cipher)`.
rig::receiver_options receiver_options_for(int cipher);

/// The present time as a 90 kHz time stamp.
std::int32_t timestamp_now();

/// Two seconds of H.264 and AAC from ffmpeg at a constant 4 Mbit/s, null packets included.
const rig::bytes& clip();

/// Waits until the receiver's newest session has as much payload as `sent`, and compares the two.
testing::AssertionResult arrives(rig::receiver& server, rig::byte_view sent);

}  // namespace vemo::test
