/*
 * Builds, connects, feeds and tears down one stream behind the host's handle. vemo_prepare_stream
 * checks the request and creates the worker, the tavrel on it and the muxers; connect or
 * connect_tcp then opens one of the two outputs. From there on tcp_output decides the route: send
 * and session_lost look at it first and use the tavrel when it is null. The tavrel also holds the
 * checked configuration, so a TCP stream has one too. The destructor takes the parts down in a
 * fixed order.
 */
#include "interface/tavrel_interface/stream_handle.h"

#include "core/common/runtime/worker_thread.h"
#include "core/common/security/tls_verification.h"
#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/results.h"
#include "interface/tavrel_interface/upload_driver.h"
#include "sinks/tcp/ts_tcp_sender.h"

using namespace vemo;

namespace {

constexpr std::uint32_t failures_per_check = 16;
constexpr std::int64_t min_check_interval_ms = 5000;

}  // namespace

std::unique_ptr<stream_handle> vemo::vemo_prepare_stream(const stream_request& request)
{
    // Still needed after the configuration is made: config is moved into the tavrel below, and the
    // muxers are prepared from the host's own record.
    const vemo_stream_config& host = request.config;
    if (host.elementary && host.video_codec == VEMO_VIDEO_NONE && host.audio_codec == VEMO_AUDIO_NONE) {
        refuse("vemo_open_stream - expecting elemetary streams, video and audio were set to CODEC_NONE.");
        return nullptr;
    }
    std::optional<tavrel_config> config = make_tavrel_config(request);
    if (!config) return nullptr;

    tls_verification::init_cert_store();
    auto handle = std::make_unique<stream_handle>();
    // The worker has to exist first, because the tavrel takes a reference to it and the muxers
    // take its event loop.
    handle->worker = std::make_shared<worker_thread>(worker_thread::options{.name = "vemo tavrel thread"});
    handle->tavrel = std::make_shared<simple_tavrel>(*handle->worker, std::move(*config));
    handle->muxers.prepare(host, handle->worker->io_service());
    return handle;
}

stream_handle::stream_handle() = default;

stream_handle::~stream_handle()
{
    // Before the session ends, while there is one to send on.
    muxers.close();
    VEMO_LOG(debug, general) << "vemo_close_stream - stopping";
    if (tavrel) {
        VEMO_LOG(debug, general) << "vemo_close_stream - pre stop";
        tavrel->stop();
        VEMO_LOG(debug, general) << "vemo_close_stream - killing";
        tavrel->kill();
        VEMO_LOG(debug, general) << "vemo_close_stream - D E D";
    }
    // The tavrel is released only after this stop, so the object still exists while the worker's
    // thread winds down. An upload's handle has neither of the two, hence the null checks.
    if (worker) {
        VEMO_LOG(debug, general) << "vemo_close_stream - resetting thread";
        worker->stop();
        VEMO_LOG(debug, general) << "vemo_close_stream - thread reset done";
    }
    if (tavrel) {
        tavrel.reset();
        VEMO_LOG(debug, general) << "vemo_close_stream - reset done";
    }
    if (upload) {
        VEMO_LOG(debug, general) << "vemo_close_stream - killing uploader";
        upload.reset();
    }
    if (tcp_output) tcp_output->stop();
    VEMO_LOG(debug, general) << "vemo_close_stream - deleting qv";
}

vemo_result stream_handle::connect(const char* function)
{
    // With three servers this makes at most three attempts, moving on after each failure. The
    // error reported below is the one that the last attempt left.
    for (std::size_t tries = tavrel->config().servers.size(); tries > 0; --tries) {
        if (tavrel->start()) return VEMO_OK;
        tavrel->next_host();
    }
    const status_code error = tavrel->last_error();
    return fail_with(open_result(error), function,
                     " - failed to start tavrel. Error:", error_description(error));
}

vemo_result stream_handle::connect_tcp(const char* function)
{
    const tavrel_config& config = tavrel->config();
    TsTcpSender::options options{.host = config.servers.front().host,
                                 .port = config.servers.front().port,
                                 .type = config.protocol == VEMO_PROTOCOL_TLS ? TsTcpSender::transport::tls
                                                                              : TsTcpSender::transport::tcp,
                                 .path = config.stream_id};
    // A time-out of 0 leaves the sender's own default in place.
    if (config.timeout > 0) options.connect_timeout = std::chrono::milliseconds(config.timeout);

    auto sender = std::make_unique<TsTcpSender>();
    sender->start(std::move(options));
    if (!sender->wait_connected())
        return fail_with(VEMO_ERROR, function,
                         " tcp not connected. state=", static_cast<int>(sender->state()));
    // Stored only once connected. After a failure the local pointer destroys the sender and
    // tcp_output stays null.
    tcp_output = std::move(sender);
    // The session's worker is not needed, but the timers of the muxers run on its event loop.
    if (!muxers.empty()) worker->start();
    return VEMO_OK;
}

vemo_result stream_handle::send(byte_view data, std::uint32_t timestamp, int stream_index)
{
    if (!tcp_output) return tavrel->push_ts_data(data, timestamp, stream_index);
    if (session_lost()) return VEMO_ERROR_NOT_CONNECTED;
    return tcp_output->SendData(buffer_handle::copy_of(data)) ? VEMO_OK : VEMO_ERROR;
}

vemo_result stream_handle::release_if_accepted(vemo_result result, byte_view host_buffer) const
{
    const tavrel_config& config = tavrel->config();
    // When the result does not count as accepted, the callback is not made and the buffer stays
    // with the host.
    if (config.custom_memory && is_accepted(result))
        config.custom_memory(const_cast<std::uint8_t*>(host_buffer.data()),
                             static_cast<std::uint32_t>(host_buffer.size()), config.custom_memory_param);
    return result;
}

bool stream_handle::session_lost() const
{
    if (tcp_output) return tcp_output->state() != TsTcpSender::connection_state::connected;
    const auto status = tavrel->get_status();
    return !status || status->state == sink_state::idle;
}

stream_handle::reconnection stream_handle::reconnect_if_due(const char* function)
{
    const tavrel_config& config = tavrel->config();
    if (!config.auto_reconnect || config.over_tcp()) return reconnection::not_tried;
    // The counter moves on every failure, but the clock matters only on each 16th. If failure 16
    // comes 3000 ms after the last check, nothing happens and the next chance is failure 32. The
    // clock starts when the handle is created, so the first five seconds never lead to a
    // reconnection.
    if (++m_send_failures % failures_per_check != 0 || now_ms() - m_last_check_ms <= min_check_interval_ms)
        return reconnection::not_tried;
    // Set before the session is examined, so finding it alive also starts a new interval.
    m_last_check_ms = now_ms();
    if (!session_lost()) return reconnection::not_tried;

    const tavrel_config::server& server = tavrel->current_server();
    VEMO_LOG(warning, general) << function << " - tavrel to " << server.host << ":" << server.port << "/"
                               << config.stream_id << " lost connection. Reconnecting...";
    if (!tavrel->start()) return reconnection::failed;
    VEMO_LOG(info, general) << function << " reconnected.";
    return reconnection::succeeded;
}
