/*
 * Builds a stream from a seed, then opens it, feeds it and polls it through the library's calls.
 * The constructor draws the features first and lets the stream's kind override them, and `open`
 * picks the call that suits the kind. `feed` sends random bursts of packets or frames and counts
 * those accepted, while the library's callbacks count released buffers and events in atomics.
 * Results of changes and polls are mostly ignored, because the aim is to exercise the calls in
 * many mixes.
 */
#include "end_to_end/random_stream.h"

#include <netinet/in.h>

#include <cstring>

namespace vemo::test {
namespace {

// `change` starts at the first or second entry and passes one or two, so it reaches index 2 at
// most. A longer selection needs more entries here.
constexpr vemo_local_nic nics[] = {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4"}};
constexpr int multiplexed_streams = 2;

// `counter` must point to a `std::atomic<int>`. It is atomic because callbacks may come from a
// thread other than the one that feeds.
void count(void* counter)
{
    ++*static_cast<std::atomic<int>*>(counter);
}

int descriptor_of(void* socket)
{
    return static_cast<rig::udp_socket*>(socket)->descriptor();
}

}  // namespace

// The draws come before the switch, so the kind has the last word: a bonded stream has an FEC
// overhead of 20 even where 30 was drawn, and a multiplexed one has no smoothing.
random_stream::random_stream(const options& settings)
    : m_options(settings), m_random(settings.seed), m_sender(settings.server)
{
    m_description = "kind " + std::to_string(static_cast<int>(settings.kind)) + ", cipher " +
                    std::to_string(settings.cipher) + (settings.secure ? ", secure" : "");
    vemo_stream_config& config = m_sender.config;
    config.max_latency = 500;
    config.timeout = 2000;
    config.dtls_only = config.disable_cert_verification = settings.secure;
    m_sender.use_cipher(settings.cipher);
    draw_features();

    switch (settings.kind) {
    case stream_kind::direct: config.protocol = VEMO_PROTOCOL_UDP_DIRECT; break;
    case stream_kind::tcp: config.protocol = settings.secure ? VEMO_PROTOCOL_TLS : VEMO_PROTOCOL_TCP; break;
    case stream_kind::asynchronous: config.auto_reconnect = 0; break;
    case stream_kind::multiplexed: config.auto_reconnect = config.smoothing_latency = 0; break;
    case stream_kind::host_io: use_host_io(); break;
    case stream_kind::bonded:
        config.fec_overhead = 20;
        config.local_nics = nics;
        config.num_local_nics = 2;
        break;
    case stream_kind::udp:
    case stream_kind::upload: break;
    }
}

// Each call takes one number from the generator, so a seed stands for a stream only while the
// calls keep their order. A new feature in the middle changes what every later draw gives.
bool random_stream::with(const char* feature)
{
    const bool chosen = one_in(3);
    if (chosen) m_description += std::string(", ") + feature;
    return chosen;
}

void random_stream::draw_features()
{
    vemo_stream_config& config = m_sender.config;
    if (with("FEC")) config.fec_overhead = 30;
    if (with("shaper")) config.max_delay_packets = 8;
    // Bitrate enforcement is drawn only without smoothing, so the two are never set together.
    if (with("smoothing"))
        config.smoothing_latency = 50;
    else
        config.enforce_bitrate = with("enforced bitrate");

    // Padding is drawn only with encoder control, and adaptive FEC only without it, as both modes
    // share the `limited` field.
    m_steered = with("encoder control");
    if (m_steered) {
        config.limited = VEMO_RATE_CONTROL_ENCODER;
        config.padding = with("padding");
    } else if (with("adaptive FEC")) {
        config.limited = VEMO_RATE_CONTROL_ADAPTIVE_FEC;
    }

    m_frames = with("frames");
    // Multiplexed streams send their frames through a call of their own, so the elementary mode
    // stays off for them.
    config.elementary = config.scte35 = m_frames && m_options.kind != stream_kind::multiplexed;
    if (with("host memory")) {
        config.compressed = 0;
        // Frees nothing, since the buffers are parts of the caller's content. The count is what
        // `unreleased_buffers` subtracts from the accepted ones.
        config.custom_memory = [](void*, std::uint32_t, void* released) { count(released); };
        config.custom_memory_param = &m_released;
    }
}

void random_stream::use_host_io()
{
    vemo_stream_config& config = m_sender.config;
    // Both callbacks get the same socket. It is declared before the host, so it is destroyed after
    // it.
    config.external_read_param = config.external_send_param = &m_socket.emplace();
    config.external_read = [](void*, void* data, std::uint32_t capacity, void* from, void* socket) {
        socklen_t from_size = sizeof(sockaddr_in);
        const ssize_t size =
            recvfrom(descriptor_of(socket), data, capacity, 0, static_cast<sockaddr*>(from), &from_size);
        // An empty socket is reported as 0 bytes and any other error as -1.
        return static_cast<std::int32_t>(size < 0 && errno == EAGAIN ? 0 : size);
    };
    config.external_send = [](void*, const void* data, std::int32_t size, const void* to, void* socket) {
        return static_cast<std::int32_t>(sendto(descriptor_of(socket), data, size, 0,
                                                static_cast<const sockaddr*>(to), sizeof(sockaddr_in)));
    };
}

vemo_result random_stream::open()
{
    const vemo_encoder_control control{
        .enc_ctrl_max = 4'000'000,
        .setter = [](std::uint32_t, std::uint8_t, void* events) { count(events); },
        .setter_param = &m_events};
    // Null unless encoder control was drawn.
    const vemo_encoder_control* encoder = m_steered ? &control : nullptr;
    const auto opened = [](std::int32_t, vemo_result, void*, void* events) { count(events); };
    switch (m_options.kind) {
    case stream_kind::asynchronous:
        return vemo_open_stream_async(opened, &m_events, encoder, &m_sender.handle, m_sender.config);
    case stream_kind::multiplexed: return open_multiplexed(encoder);
    case stream_kind::upload: return open_upload();
    default: return m_sender.open(encoder);
    }
}

vemo_result random_stream::open_multiplexed(const vemo_encoder_control* encoder)
{
    const vemo_result result = vemo_open_multiplexed_stream(encoder, 0, &m_sender.handle, m_sender.config);
    // The parts are added only to a stream that did open. A part that fails to be added does not
    // change the result.
    for (std::int32_t added = 0, index = 0; result == VEMO_OK && added < multiplexed_streams; ++added)
        vemo_add_multiplexed_stream(m_sender.handle, "part", nullptr, &index, m_frames,
                                    {VEMO_VIDEO_H264, VEMO_AUDIO_AAC, 2, 1});
    return result;
}

// Fills a configuration of its own from the options, so the features drawn for the sender's
// configuration play no part. The handle still goes to the sender, through which `change`, `poll`
// and `close` reach the upload.
vemo_result random_stream::open_upload()
{
    vemo_upload_config config{};
    vemo_prepare_configuration(nullptr, nullptr, &config);
    config.user = host::user;
    config.host = m_options.server.address.c_str();
    config.port = m_options.server.port;
    config.file_name = "clip.ts";
    config.upload_text_a = "incoming";
    config.memory_data = m_options.content.data();
    config.memory_size = std::ssize(m_options.content);
    config.target_bitrate = config.max_bitrate;
    config.upload_flag_c = config.upload_flag_d = m_options.secure;
    return vemo_upload_file(&m_sender.handle, config);
}

// A burst is 0 to 3 sends. An upload has nothing to feed, so only the occasional change applies to
// it.
void random_stream::feed()
{
    if (one_in(40)) change();
    if (m_options.kind == stream_kind::upload) return;
    for (unsigned burst = m_random() % 4; burst > 0; --burst) {
        const vemo_result result = m_frames ? send_frame() : send_packets();
        // A flushed queue still took the new buffer, as opposed to a full one that refused it, so
        // both results count as accepted.
        m_accepted += result == VEMO_OK || result == VEMO_QUEUE_FLUSHED;
    }
}

vemo_result random_stream::send_packets()
{
    // Starts over when less than a whole unit is left: of 10.5 units, ten are sent and the half
    // never is. The content must hold at least one unit.
    if (m_position + rig::unit_size > m_options.content.size()) m_position = 0;
    const rig::byte_view unit = m_options.content.subspan(m_position, rig::unit_size);
    m_position += unit.size();
    if (m_options.kind != stream_kind::multiplexed) return m_sender.send_unit(unit);
    return vemo_send_multiplexed_packet(m_sender.handle, m_random() % multiplexed_streams, unit.data(),
                                        rig::unit_size, timestamp_now());
}

vemo_result random_stream::send_frame()
{
    // The muxer passes on whatever it is given, so any bytes will do for a frame.
    const std::uint8_t* data = m_options.content.data();
    // From 1 to 2000 bytes, read from the start of the content, which must be at least that long.
    const auto size = static_cast<std::int32_t>(1 + m_random() % 2000);
    const bool video = !one_in(3);
    // The clock moves on by 300 with each frame, sent or refused, and is shared by audio, video
    // and all parts, so times never repeat.
    const std::int64_t time = m_frame_time += 300;
    if (m_options.kind != stream_kind::multiplexed)
        return vemo_send_elementary_frame(m_sender.handle, data, size, video, time, time);
    return vemo_send_multiplexed_frame(m_sender.handle, m_random() % multiplexed_streams, data, size, time,
                                       time, video);
}

// An upload is finalized by its first change, and later ones repeat both calls on the same handle.
void random_stream::change()
{
    stream_handle* const handle = m_sender.handle;
    if (m_options.kind == stream_kind::upload) {
        vemo_set_upload_file_target_bitrate(handle, m_random() % 16'000'000);
        vemo_finalize_upload(handle);
        return;
    }
    if (m_options.kind == stream_kind::bonded)
        vemo_update_local_ips(handle, nics + m_random() % 2, one_in(3) ? 1 : 2);
    if (m_frames) vemo_inject_scte35(handle, {.splice_event_id = 1, .splice_event_cancel_indicator = 1});
    vemo_send_rtmp_message(handle, 1, 2, 0, m_options.content.data(), 100);
}

// May run beside `feed`, so it reads only the constant options and the handle, and writes to
// locals.
void random_stream::poll() const
{
    stream_stats read = m_sender.stats();
    if (read.status.secure) {
        EXPECT_EQ(std::strlen(read.status.certificate_text1), read.status.certificate_text1_len);
    }
    if (m_options.kind == stream_kind::upload) {
        std::int64_t done = 0;
        std::int64_t total = 0;
        vemo_get_upload_progress(m_sender.handle, &done, &total, &read.status.state);
        return;
    }
    // The kind is part of the loop's condition, so other kinds skip it. Link 1 is asked for even
    // after `change` has left a single address.
    for (std::int32_t link = 0; m_options.kind == stream_kind::bonded && link < 2; ++link)
        vemo_get_bonded_stats(m_sender.handle, link, &read.status, &read.net, &read.ec);
    std::int32_t number = 0;
    vemo_get_thread(m_sender.handle, &number);
    vemo_get_socket(m_sender.handle, &number);
}

void random_stream::close()
{
    m_sender.close();
}

}  // namespace vemo::test
