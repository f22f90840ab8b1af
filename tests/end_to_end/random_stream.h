// A host whose stream has a random mix of settings, for the stress tests. One thread opens, feeds and closes
// it, and any thread may call `poll` between the open and the close.
#pragma once

#include "end_to_end/host.h"

#include <array>
#include <random>

namespace vemo::test {

/// The ways to open a stream. Most other settings combine with any of them.
enum class stream_kind { udp, direct, asynchronous, host_io, bonded, multiplexed, tcp, upload };

inline constexpr std::array stream_kinds{stream_kind::udp,     stream_kind::direct, stream_kind::asynchronous,
                                         stream_kind::host_io, stream_kind::bonded, stream_kind::multiplexed,
                                         stream_kind::tcp,     stream_kind::upload};

class random_stream {
public:
    struct options {
        stream_kind kind = stream_kind::udp;
        rig::endpoint server;
        /// DTLS with any certificate, or for the TCP kind TLS.
        bool secure = false;
        int cipher = VEMO_CIPHER_NONE;
        /// A transport stream that is sent over and over, or uploaded. It must outlive this object.
        rig::byte_view content;
        std::uint32_t seed = 0;
    };

    explicit random_stream(const options& settings);

    vemo_result open();
    /// Sends the next few packets or frames, and now and then changes the stream. Failures are expected.
    void feed();
    /// Calls every function that reads the stream's state.
    void poll() const;
    void close();

    /// The settings that were drawn, for a failure message.
    const std::string& description() const { return m_description; }
    /// The buffers that the library has accepted and should have given back, but has not.
    int unreleased_buffers() const { return m_sender.config.custom_memory ? m_accepted - m_released : 0; }

private:
    bool one_in(unsigned count) { return m_random() % count == 0; }
    /// Draws whether to use a feature, and notes it in the description.
    bool with(const char* feature);
    void draw_features();
    void use_host_io();
    vemo_result open_multiplexed(const vemo_encoder_control* encoder);
    vemo_result open_upload();
    vemo_result send_packets();
    vemo_result send_frame();
    void change();

    const options m_options;
    std::mt19937 m_random;
    std::string m_description;
    bool m_steered = false;
    bool m_frames = false;
    std::size_t m_position = 0;
    std::int64_t m_frame_time = 0;
    int m_accepted = 0;

    // The callbacks use these, so they must outlive the stream.
    std::atomic<int> m_released = 0;
    std::atomic<int> m_events = 0;
    std::optional<rig::udp_socket> m_socket;

    host m_sender;
};

}  // namespace vemo::test
