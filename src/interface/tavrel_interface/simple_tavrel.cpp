// The life of a running session: data, events, queries and the end.

#include "interface/tavrel_interface/simple_tavrel.h"

#include "core/common/protocol/session_messages.h"
#include "core/common/protocol/source_consumer.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/random.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network.h"
#include "interface/tavrel_interface/results.h"
#include "interface/tavrel_interface/stream_shaper.h"
#include "sinks/push/push_sink_2.h"
#include "ts/source/ts_udp_source_2.h"

namespace vemo {

/// Takes the packets of one session's source to its pusher.
class simple_tavrel::session_delivery final : public source_consumer {
public:
    session_delivery(simple_tavrel& stream, std::shared_ptr<push_sink_2> pusher);

    bool put_packet(const buffer_handle& packet, const buffer_handle& extra,
                    const source_packet_info& info) override;

private:
    simple_tavrel& m_stream;
    const std::shared_ptr<push_sink_2> m_pusher;
};

simple_tavrel::simple_tavrel(worker_thread& worker, tavrel_config config)
    : m_worker(worker),
      m_config(std::move(config)),
      m_network_pool(std::make_shared<chunked_buffer_pool>(chunked_buffer_pool::options{
          .chunk_size = 128, .grow = false, .name = "tavrel-network", .single_threaded = true})),
      m_host_index(static_cast<std::size_t>(random_int(0, static_cast<int>(m_config.servers.size()) - 1)))
{
    VEMO_LOG(debug, general) << "simple_tavrel::simple_tavrel";
}

simple_tavrel::~simple_tavrel()
{
    kill();
    VEMO_LOG(debug, general) << "simple_tavrel::~simple_tavrel";
}

simple_tavrel::session_parts simple_tavrel::parts() const
{
    std::lock_guard lock(m_state_mutex);
    return m_parts;
}

std::shared_ptr<push_sink_2> simple_tavrel::live_pusher() const
{
    std::lock_guard lock(m_state_mutex);
    return m_phase == phase::dead ? nullptr : m_parts.pusher;
}

simple_tavrel::session_parts simple_tavrel::take_parts(phase next)
{
    std::lock_guard lock(m_state_mutex);
    m_phase = next;
    m_async_open = {};
    return std::exchange(m_parts, {});
}

vemo_result simple_tavrel::push_ts_data(byte_view data, std::uint32_t timestamp, int stream_index)
{
    session_parts used;  // declared first, so that a last reference goes after the lock has
    {
        std::lock_guard lock(m_state_mutex);
        if (m_phase == phase::dead) {
            used = std::exchange(m_parts, {});
            return VEMO_ERROR;
        }
        if (m_phase != phase::connected) return VEMO_ERROR_NOT_CONNECTED;
        used = {.source = m_parts.source, .shaper = m_parts.shaper};
    }
    if (used.shaper) return used.shaper->put(data, stream_index);
    return used.source->send_direct(data, timestamp, stream_index) ? VEMO_OK : VEMO_ERROR;
}

std::shared_ptr<source_consumer> simple_tavrel::make_delivery(std::shared_ptr<push_sink_2> pusher)
{
    return std::make_shared<session_delivery>(*this, std::move(pusher));
}

simple_tavrel::session_delivery::session_delivery(simple_tavrel& stream, std::shared_ptr<push_sink_2> pusher)
    : m_stream(stream), m_pusher(std::move(pusher))
{}

bool simple_tavrel::session_delivery::put_packet(const buffer_handle& packet, const buffer_handle& extra,
                                                 const source_packet_info& info)
{
    if (!packet || m_stream.m_phase == phase::dead) return false;
    const std::uint32_t sequence =
        info.sequence == -1 ? m_stream.m_next_sequence : static_cast<std::uint32_t>(info.sequence);
    ++m_stream.m_next_sequence;
    // A connected pusher keeps a packet that the socket refuses and resends it on request. One that is not
    // connected yet, or any more, keeps nothing, and the host must hear of that.
    return m_pusher->send_data(packet, extra, {.sequence = sequence, .timestamp = info.timestamp}) ||
           m_pusher->state() == sink_state::connected;
}

bool simple_tavrel::send_rtmp_message(std::uint32_t tag, const rtmp_message_record& message)
{
    const auto pusher = live_pusher();
    std::array<std::uint8_t, 1500> space{};
    byte_writer record(space);
    return pusher && message.encode(record) && pusher->send_custom_message(0, record.written(), tag);
}

std::optional<int> simple_tavrel::start_added_stream(const std::string& stream_id,
                                                     const vemo_rtmp_config* rtmp)
{
    const auto pusher = live_pusher();
    if (!pusher) return std::nullopt;
    if (!rtmp) return pusher->add_multiplexed_stream(stream_id, nullptr);

    if (!rtmp->rtmp_text1 || !rtmp->rtmp_text2 || !rtmp->rtmp_text3 || !rtmp->rtmp_text4) {
        VEMO_LOG(error, general) << "simple_tavrel::start - invalid rtmp configuration";
        return std::nullopt;
    }
    rtmp_info request = make_rtmp_info(*rtmp);
    // These two concern the whole connection, and are not sent for one of its streams.
    request.text5.clear();
    request.enabled = false;
    return pusher->add_multiplexed_stream(stream_id, &request);
}

void simple_tavrel::on_push_sink_ready(const sink_ptr&)
{
    {
        std::lock_guard lock(m_state_mutex);
        if (m_phase != phase::connecting) return;
        m_phase = phase::connected;
    }
    m_connection_events.notify_all();
    report_open(VEMO_STATE_CONNECTED, VEMO_OK);
}

void simple_tavrel::on_data_sink_fatal_error(const sink_ptr& sink)
{
    const status_code error = sink->status();
    std::lock_guard lock(m_state_mutex);
    VEMO_LOG(debug, general) << "simple_tavrel::on_data_sink_fatal_error dead=" << (m_phase == phase::dead);
    if (m_phase != phase::connecting && m_phase != phase::connected) return;

    if (m_phase == phase::connected) m_last_change_time = std::time(nullptr);
    m_last_error = error;
    m_phase = phase::dead;
    // The failure may have surfaced in the middle of a send, under the very locks that stopping needs. It is
    // posted under the mutex so that a reconnect, which first empties the event loop, cannot overtake it.
    asio::post(m_worker.io(), [self = shared_from_this(), failed = m_parts, error] {
        failed.pusher->stop();
        failed.source->stop();
        // Stopping the pusher has closed the socket, and the process may give its number to another file.
        self->m_native_socket = 0;
        self->m_worker.stop();
        self->report_open(VEMO_STATE_DISCONNECTED, open_result(error));
    });
    m_connection_events.notify_all();
}

void simple_tavrel::on_sink_packet(const sink_ptr&, const buffer_handle& packet)
{
    if (const auto source = parts().source) source->send_buffer(packet, std::nullopt, main_stream);
}

void simple_tavrel::report_open(std::int32_t state, vemo_result error)
{
    std::unique_lock lock(m_state_mutex);
    const async_open open = std::exchange(m_async_open, {});
    lock.unlock();
    if (open.callback) open.callback(state, error, this, open.user);
}

status_code simple_tavrel::last_error() const
{
    std::lock_guard lock(m_state_mutex);
    return m_last_error;
}

std::optional<connection_report> simple_tavrel::get_status() const
{
    const auto pusher = parts().pusher;
    if (!pusher) return std::nullopt;
    connection_report report{.state = pusher->state(),
                             .connected_seconds = pusher->get_uptime_seconds(),
                             .server_address = pusher->get_server_address().host,
                             .local_text = pusher->get_local_text(),
                             .secure = pusher->is_dtls_active(),
                             .certificate = pusher->get_certificate_details()};

    std::lock_guard lock(m_state_mutex);
    report.error = stream_status_result(m_last_error);
    report.connections = m_connect_count;
    report.last_change = m_last_change_time;
    // The pusher knows of a change a moment before it tells us. A host that sees "connected" must be able
    // to send, and one that sees "disconnected" must find the error beside it.
    if (m_phase == phase::connecting) report.state = sink_state::connecting;
    if (m_phase == phase::connected && report.state == sink_state::idle) report.state = sink_state::failing;
    return report;
}

std::optional<statistics_report> simple_tavrel::get_stats() const
{
    const auto pusher = parts().pusher;
    if (!pusher) return std::nullopt;
    statistics_report report{.limiter = pusher->get_limiter_info().value_or(limiter_info{})};
    pusher->get_network_stats(report.received);
    return report;
}

void simple_tavrel::stop()
{
    const session_parts stopping = take_parts(phase::idle);
    if (stopping.shaper) {
        stopping.shaper->stop();
    } else {
        // Only the shaper's queue has a lock to wait for; the steps are marked all the same.
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pre scoped lock";
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pre scoped locked";
    }
    if (stopping.source) {
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pre muxer";
        stopping.source->stop();
        VEMO_LOG(debug, general) << "simple_tavrel::stop() post muxer";
    }
    if (stopping.pusher) {
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pusher per dc";
        stopping.pusher->disconnect(status_code::stopped);
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pusher per stop";
        stopping.pusher->stop();
        VEMO_LOG(debug, general) << "simple_tavrel::stop() pusher per set handler";
        stopping.pusher->set_listener(nullptr);
    }
    VEMO_LOG(debug, general) << "simple_tavrel::stop() kthnksbb";
}

void simple_tavrel::kill()
{
    const session_parts left = take_parts(phase::dead);
    if (left.source) left.source->stop();
    if (left.pusher) left.pusher->stop();
    if (const auto network = std::exchange(m_single_network, nullptr)) network->stop();
    m_native_socket = 0;
}

}  // namespace vemo
