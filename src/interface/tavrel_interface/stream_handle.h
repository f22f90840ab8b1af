#pragma once

#include <atomic>
#include <memory>

#include "core/common/runtime/clock.h"
#include "interface/tavrel_interface/elementary_streams.h"
#include "interface/tavrel_interface/host_status.h"
#include "interface/tavrel_interface/simple_tavrel.h"

namespace vemo {
class TsTcpSender;
class upload_driver;
}  // namespace vemo

/// What the host's opaque handle points to. It owns a stream's parts and ends them, in the right order, when
/// it is destroyed. The host feeds it from one thread at a time, and never while it is being closed; the
/// pointers below do not change between the open and the close, so any thread may use them.
struct stream_handle {
    stream_handle();
    ~stream_handle();

    /// Tries each server once. On failure the error line names `function`.
    vemo_result connect(const char* function);
    /// Connects the TCP or TLS output to the first server. On failure the error line names `function`.
    vemo_result connect_tcp(const char* function);

    /// Sends transport-stream data over whichever output the stream has. They are copied.
    vemo_result send(vemo::byte_view data, std::uint32_t timestamp, int stream_index);
    /// Gives a buffer back to a host that asked for it, if `result` says that it was taken. Returns `result`.
    vemo_result release_if_accepted(vemo_result result, vemo::byte_view host_buffer) const;

    enum class reconnection { not_tried, succeeded, failed };
    /// Counts a failed send, and now and then reopens the session if it is lost. Log lines name `function`.
    reconnection reconnect_if_due(const char* function);
    /// Whether there is no session, not even one that is being set up.
    bool session_lost() const;
    bool is_multiplexed() const { return tavrel && tavrel->config().multiplexed; }
    /// The streams of a multiplexed connection are numbered from 0 in the order in which they were added.
    void note_added_stream(int index)
    {
        // Two streams may be added at once, and their numbers noted in either order.
        int known = m_added_streams.load();
        while (known <= index && !m_added_streams.compare_exchange_weak(known, index + 1)) {
        }
    }
    bool has_added_stream(int index) const { return index >= 0 && index < m_added_streams; }

    /// The worker is declared first, because all sockets and timers must go before its event loop.
    std::shared_ptr<vemo::worker_thread> worker;
    std::shared_ptr<vemo::simple_tavrel> tavrel;
    /// Set when the stream is connected over TCP or TLS; the tavrel is then never started.
    std::unique_ptr<vemo::TsTcpSender> tcp_output;
    /// Set for an upload, which has none of the parts above.
    std::unique_ptr<vemo::upload_driver> upload;
    vemo::kept_texts certificate_texts;
    vemo::elementary_streams muxers;

private:
    std::int64_t m_last_check_ms = vemo::now_ms();
    std::uint32_t m_send_failures = 0;
    /// Read by the threads that feed the streams while another one is added.
    std::atomic<int> m_added_streams = 0;
};

namespace vemo {

/// The first step of every open function: checks the request and builds a handle that has no thread and no
/// socket yet. Null, with an error line, when the request is refused.
std::unique_ptr<stream_handle> vemo_prepare_stream(const stream_request& request);

}  // namespace vemo
