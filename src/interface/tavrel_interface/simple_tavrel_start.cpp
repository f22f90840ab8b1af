// Building and starting a session.

#include "interface/tavrel_interface/simple_tavrel.h"

#include <algorithm>
#include <bit>

#include "core/common/protocol/hex.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network_external.h"
#include "core/common/udp/udp_network_single.h"
#include "interface/tavrel_interface/stream_shaper.h"
#include "sinks/push/push_sink_2.h"
#include "ts/source/ts_udp_source_2.h"

namespace vemo {
namespace {

// Builds a session's parts from the configuration, starts them, and either waits for the outcome
// or leaves it to a callback. Both public starts run the same sequence: the old session is torn
// down, source, pusher and shaper are made and published under the state mutex, and the pusher is
// started last. From then on the pusher's events decide the phase, which the blocking start waits
// on. The helpers turn settings into pool sizes and options, and the host's encoder controls into
// a setter that also steers the shaper.
constexpr std::int64_t max_store_buffers = 65536;
constexpr std::int64_t spare_buffers = 64;
constexpr std::int32_t max_latency_margin_ms = 500;
constexpr int bucket_ms = 20;
constexpr std::uint8_t transport_stream_packet_mode = 2;

/// Full payloads per second at the highest bitrate, and a fifth more.
std::int64_t packet_rate(const tavrel_config& config)
{
    // Multiplying before dividing keeps the fraction until the end. A bitrate of exactly 100
    // payloads per second gives 121: 120 with the margin, and one more from the rounding term. A
    // bitrate of 0 still gives 1.
    return (config.max_bitrate + bits_per_payload - 1) * 12 / (bits_per_payload * 10);
}

std::shared_ptr<chunked_buffer_pool> make_data_pool(const tavrel_config& config)
{
    // It may grow, because the server can ask for a longer latency than the one that it was sized for.
    return std::make_shared<chunked_buffer_pool>(
        chunked_buffer_pool::options{.chunk_size = simple_tavrel::pool_buffer_count(config),
                                     .grow = true,
                                     .name = config.custom_memory ? "headers" : "tavrel-data",
                                     .single_threaded = !config.custom_memory});
}

stream_info describe_stream(const tavrel_config& config)
{
    stream_info info;
    info.params.flags[0] = true;
    info.params.max_bitrate = static_cast<std::uint64_t>(config.max_bitrate);
    info.params.packet_size = bits_per_payload / 8;
    info.params.packet_mode = transport_stream_packet_mode;
    info.params.packet_rate = static_cast<std::uint32_t>(packet_rate(config));
    return info;
}

}  // namespace

std::uint32_t simple_tavrel::pool_buffer_count(const tavrel_config& config)
{
    const auto buffers_for = [&](std::int64_t ms) { return packet_rate(config) * ms / 1000; };
    // The latency is doubled, but by no more than the margin: 120 ms is sized as 240 ms, and 2000
    // ms as 2500 ms.
    const std::int64_t stored =
        buffers_for(std::int64_t{config.max_latency} + std::min(config.max_latency, max_latency_margin_ms));
    // Adding 1 makes this the power of two strictly above the need: 1000 gives 1024, but 1024
    // gives 2048.
    const auto store = static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(stored) + 1));
    const std::int64_t smoother =
        std::clamp<std::int64_t>(buffers_for(config.smoothing_latency), 0, max_store_buffers);
    // The store is capped only here, after rounding. As store and smoother are each held to 65536,
    // the sum is at most 131136 and fits the result type.
    return static_cast<std::uint32_t>(std::min(store, max_store_buffers) + smoother + spare_buffers);
}

bool simple_tavrel::start()
{
    if (!begin_session({})) return false;

    std::unique_lock lock(m_state_mutex);
    // The pusher's event may come before this thread gets here. The predicate is tested before
    // sleeping, so such an early notification is not missed.
    m_connection_events.wait(lock, [this] { return m_phase != phase::connecting; });
    // A session that connected and failed again before this thread woke is already dead, and
    // counts as a failed start.
    if (m_phase != phase::connected) return false;
    ++m_connect_count;
    m_last_change_time = std::time(nullptr);
    return true;
}

bool simple_tavrel::start(async_open report_to)
{
    if (!begin_session(report_to)) return false;
    VEMO_LOG(debug, general) << "simple_tavrel::start done";
    return true;
}

void simple_tavrel::next_host()
{
    // Wraps round, so three servers go 0, 1, 2, 0, and a single one stays current. A running
    // session is not moved: the next start reads the new choice.
    m_host_index = (m_host_index + 1) % m_config.servers.size();
}

/// True when an event of the pusher has ended the connecting phase or is going to.
bool simple_tavrel::begin_session(async_open report_to)
{
    end_previous_session();

    session_parts parts{.source = make_source()};
    // A bad key ends the start here, before anything is published. The previous session is gone by
    // then all the same.
    if (!parts.source) return false;
    parts.pusher = make_pusher();
    // The delivery is attached before the source starts, so the source has somewhere to send its
    // first packet.
    parts.source->own_consumer(make_delivery(parts.pusher));
    parts.source->start(
        {.pool = make_data_pool(m_config), .smoothing_latency_ms = m_config.smoothing_latency});
    VEMO_LOG(debug, general) << "simple_tavrel::start muxer started";
    parts.shaper = make_shaper(parts.source);
    {
        std::lock_guard lock(m_state_mutex);
        VEMO_LOG(debug, general) << "simple_tavrel::start worker sync mutex locked";
        m_parts = parts;
        m_async_open = report_to;
        // on_push_sink_ready ignores an event in any other phase. Set after the pusher's start,
        // this could miss an early one and leave the blocking start waiting.
        m_phase = phase::connecting;
    }

    // Uses the local copy, because after a failure push_ts_data on another thread may empty
    // `m_parts` while the start is still running.
    const bool started = m_config.bonding ? start_bonded_pusher(parts) : start_single_pusher(parts);
    VEMO_LOG(debug, general) << "simple_tavrel::start pusher started";
    if (started) return true;

    std::unique_lock lock(m_state_mutex);
    // The pusher's failure event came first and has already posted its report. True leaves the
    // callback to that report, and the blocking start finds the phase dead and returns false.
    if (m_phase == phase::dead) return true;
    // A failure that the worker is about to report must not call back a host that has been refused.
    m_phase = phase::idle;
    // take_parts locks the same mutex, which is not recursive, so keeping it here would deadlock.
    lock.unlock();
    end_previous_session();
    return false;
}

void simple_tavrel::end_previous_session()
{
    // Entering idle first makes the failure handler ignore whatever the old pusher reports while
    // it stops. The parts then stop in the direction of the data, so none is fed by one that is
    // still running. On a first start all three are null.
    const session_parts previous = take_parts(phase::idle);
    if (previous.shaper) previous.shaper->stop();
    if (previous.source) previous.source->stop();
    if (previous.pusher) previous.pusher->stop();
    m_native_socket = 0;
    // This also runs what the old session has left on the event loop, so that none of it reaches the new one.
    m_worker.restart();
    VEMO_LOG(debug, general) << "simple_tavrel::start worker thread restarted";
}

std::shared_ptr<ts_udp_source_2> simple_tavrel::make_source()
{
    auto source = std::make_shared<ts_udp_source_2>(
        nullptr, m_worker.io(),
        ts_udp_source_2::options{.id = m_config.stream_id,
                                 .bitrate = static_cast<std::uint64_t>(m_config.max_bitrate),
                                 .mode = m_config.rtp ? ts_input_mode::rtp : ts_input_mode::raw,
                                 .local_time_stamps = m_config.limited != tavrel_config::rate_control::none,
                                 .tagged_payloads = m_config.multiplexed});
    byte_list key;
    // A key that is not valid hex and one that the source refuses end alike: null, and
    // begin_session returns false.
    if (!hex_to_bytes(m_config.key_hex, key) || !source->set_encryption(key, m_config.cipher_name)) {
        VEMO_LOG(error, general) << "simple_tavrel::start - invalid encryption key";
        return nullptr;
    }
    // Padding reaches the source only while fec_overhead is 0. With an overhead of 20 it gets
    // false even when padding is set, though a single pusher's own option still carries the
    // setting unchanged.
    source->set_compression(m_config.compressed, m_config.padding && m_config.fec_overhead == 0);
    return source;
}

std::shared_ptr<stream_shaper> simple_tavrel::make_shaper(const std::shared_ptr<ts_udp_source_2>& source)
{
    // The setting is both the switch and the queue limit. At 0 or below there is no shaper, and
    // push_ts_data hands its data straight to the source.
    if (m_config.delay_packets <= 0) return nullptr;
    auto shaper =
        std::make_shared<stream_shaper>(leaky_bucket::options{.bucket_ms = bucket_ms,
                                                              .leak_rate_bps = m_config.max_bitrate,
                                                              .max_queue = m_config.delay_packets,
                                                              .flush_allowed = !m_config.enforce_bitrate},
                                        source);
    // The job holds a reference of its own, so dropping the session's parts does not free the
    // shaper while the worker keeps the job. That is why ending a session also stops it.
    m_worker.add_job([shaper] { return shaper->run_leaky_bucket(); });
    VEMO_LOG(debug, general) << "simple_tavrel::start worker smoothing job added";
    return shaper;
}

std::shared_ptr<push_sink_2> simple_tavrel::make_pusher()
{
    auto pusher = m_config.bonding ? make_bonded_pusher() : make_single_pusher();
    // Applies to either kind of pusher, and comes before begin_session starts it.
    pusher->set_certificate_verification(!m_config.disable_cert_verification);
    if (m_config.rtmp) {
        pusher->set_rtmp_info(*m_config.rtmp);
        VEMO_LOG(debug, general) << "simple_tavrel::start rtmp info configured";
    }
    return pusher;
}

std::shared_ptr<push_sink_2> simple_tavrel::make_single_pusher()
{
    push_options options = pusher_options();
    // These four are set for a single connection alone. A bonded pusher is made with the common
    // options as they stand.
    options.arq_enabled = m_config.pusher_option;
    options.padding = m_config.padding;
    options.stop_on_drop = m_config.stop_on_drop;
    options.request_bit2 = true;
    auto pusher = std::make_shared<push_sink_2>(m_worker.io(), std::move(options));
    VEMO_LOG(debug, general) << "simple_tavrel::start pusher created";
    return pusher;
}

push_options simple_tavrel::pusher_options()
{
    // shared_from_this needs a shared_ptr that already owns the stream, and throws otherwise, so
    // no pusher can be made from the constructor.
    return {.sink = {.who = {.listener = shared_from_this(),
                             .id = m_config.user,
                             .stream = m_config.stream_id,
                             .stream_key = stream_key_text(m_config.session)},
                     .untimed = m_config.protocol == VEMO_PROTOCOL_UDP_DIRECT,
                     .header_pool = !m_config.cipher_name.empty(),
                     .count_pids = true},
            .fec = {.enabled = m_config.fec_overhead > 0,
                    .adaptive = m_config.limited == tavrel_config::rate_control::adaptive_fec,
                    .overhead = m_config.fec_overhead,
                    .block_ms = m_config.fec_block_ms}};
}

bool simple_tavrel::start_single_pusher(const session_parts& parts)
{
    // Kept until kill, so a reconnect reuses it. The configuration is constant, so what was set up
    // for the first session still fits.
    if (!m_single_network) m_single_network = make_single_network();
    push_start_options options = pusher_start_options(parts);
    options.network = m_single_network;
    // Only the first interface of the set counts here. With an empty set, address and port keep
    // the defaults of the options.
    if (!m_config.local_nics.empty()) {
        options.local_nic = m_config.local_nics.begin()->nic_address;
        options.fixed_local_port = m_config.local_nics.begin()->nic_port;
    }
    if (!parts.pusher->start(std::move(options))) return false;
    // A negative socket number becomes 0, the value that get_native_socket uses for none.
    m_native_socket = std::max(m_single_network->get_socket(), 0);
    return true;
}

push_start_options simple_tavrel::pusher_start_options(const session_parts& parts) const
{
    // One setting, in milliseconds, limits both the connecting and the running connection.
    const std::chrono::milliseconds timeout(m_config.timeout);
    return {.server_host = current_server().host,
            .server_port = current_server().port,
            .timing = {.max_latency = m_config.max_latency},
            .stream = describe_stream(m_config),
            .agree_key = m_config.cipher_name == "auto",
            .multiplexed = m_config.multiplexed,
            .max_streams = m_config.multiplexed_value,
            .timeout = timeout,
            .connect_timeout = timeout,
            .encoder = make_encoder_control(parts.shaper),
            .bonding_option = m_config.bonding_option};
}

encoder_control simple_tavrel::make_encoder_control(std::weak_ptr<stream_shaper> shaper) const
{
    if (!m_config.encoder_control || m_config.limited != tavrel_config::rate_control::encoder) return {};
    const vemo_encoder_control& host = *m_config.encoder_control;

    // Holds a copy of the host's controls, and the shaper only weakly, so the setter does not keep
    // the shaper of an ended session alive. With a stream maximum of 6,000,000 and an encoder
    // maximum of 4,000,000, a bitrate of 2,000,000 sets the leak rate to 3,000,000. The product is
    // formed in 64 bits because it would overflow 32.
    auto encoder_setter = [this, host, shaper, max_bitrate = m_config.max_bitrate](std::uint32_t bitrate,
                                                                                   bool force) {
        VEMO_LOG(debug, general) << "simple_tavrel::encoder_setter - bps=" << bitrate << " param=" << &host
                                 << " this=" << this;
        VEMO_LOG(debug, general) << "simple_tavrel::encoder_setter - original_setter="
                                 << (host.setter != nullptr) << " original_param=" << host.setter_param;
        // The host may leave the setter null, and then only the bucket follows the bitrate.
        if (host.setter) host.setter(bitrate, force, host.setter_param);
        VEMO_LOG(debug, general) << "simple_tavrel::encoder_setter - callback done";

        // The bucket drains at the same share of the stream's maximum as the encoder runs at of its own.
        if (const auto bucket = shaper.lock(); bucket && host.enc_ctrl_max != 0)
            bucket->update_leak_rate(std::int64_t{bitrate} * max_bitrate / host.enc_ctrl_max);
    };
    // Three settings travel in the reserved bytes: 0 to 3 hold the update interval and 4 to 7 the
    // step time, both little-endian, and any nonzero value in byte 8 turns `policy_learns` on.
    return {.max_bitrate = host.enc_ctrl_max,
            .min_bitrate = host.enc_ctrl_min,
            .update_interval_ms = load_le<std::uint32_t>(host.encoder_reserved),
            .step_time = load_le<std::uint32_t>(host.encoder_reserved + 4),
            .policy_learns = host.encoder_reserved[8] != 0,
            .setter = std::move(encoder_setter)};
}

std::shared_ptr<UDPNetwork> simple_tavrel::make_single_network()
{
    std::shared_ptr<UDPNetwork> network;
    if (m_config.host_io()) {
        // The context is a plain pointer to this stream, which the network does not own. The
        // destructor runs kill, which stops the network before the stream is gone.
        network =
            std::make_shared<UDPNetworkExternal>(m_worker, m_network_pool,
                                                 host_transport{.read = m_config.external_read,
                                                                .send = m_config.external_send,
                                                                .read_value = m_config.external_read_param,
                                                                .send_value = m_config.external_send_param,
                                                                .context = this});
    } else {
        network = std::make_shared<UDPNetworkSingle>(m_worker.io(), m_network_pool);
    }
    configure_dtls(*network);
    return network;
}

void simple_tavrel::configure_dtls(UDPNetwork& network) const
{
    // Shared by the single network and the bonded links, and applied to each before a pusher gets
    // it.
    network.set_dtls_only(m_config.dtls_only);
    network.set_dtls_ciphers(m_config.dtls_text);
}

}  // namespace vemo
