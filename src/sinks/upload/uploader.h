#pragma once

#include "sinks/upload/upload_sink.h"
#include "sinks/upload/upload_types.h"

namespace vemo {

class worker_thread;

/// Carries one file upload from start to end: it checks the request, connects an upload sink, and starts the
/// file source at the offset that the server names.
///
/// It starts no thread. Its owner calls `run_once` over and over, and all that happens in the upload happens
/// in there, under the uploader mutex. Any thread may make the public calls. It is owned through a shared
/// pointer, and its sink holds it too, so the owner must stop it.
class uploader final : public upload_sink_listener,
                       public std::enable_shared_from_this<uploader>,
                       private source_consumer,
                       private file_source_listener {
public:
    /// With `untimed` no round trip is measured.
    explicit uploader(bool untimed);
    ~uploader() override;

    /// Called once. Returns the new state: `connecting`, or why the upload has already failed.
    upload_state upload(const file_input& input, const upload_options& options);
    /// One round of the upload's work. Returns how much there was to do.
    std::int64_t run_once();
    /// `flag` goes to the server with the disconnect.
    void stop(bool flag);

    /// The growing file is complete.
    void finalize();
    /// In bits/s. False when the upload is stopped or has no source any more.
    bool set_target_bitrate(std::uint64_t bitrate);

    upload_progress get_progress() const;
    /// No result without a sink.
    std::optional<receiver_statistics> get_network_stats() const;
    certificate_details get_certificate_details() const;

private:
    std::unique_lock<std::mutex> lock_in_turn() const;

    // Everything from here on is called with the uploader mutex held.

    bool open_source(const file_input& input);
    upload_state upload_impl(const upload_options& options);
    std::shared_ptr<UDPNetwork> open_network(const upload_options& options, const udp_endpoint& server) const;
    bool start_sink(const upload_options& options, const udp_endpoint& server,
                    std::shared_ptr<UDPNetwork> network);
    upload_state start_source(const upload_file_reply_block& answer);
    upload_state state_after_end_of_file();
    void close_session(bool flag);

    void on_upload_sink_ready(const upload_file_reply_block& answer) override;
    void on_data_sink_fatal_error(const sink_ptr& sink) override;
    void on_source_failed(const std::shared_ptr<file_source>& source) override;
    bool put_packet(const buffer_handle& packet, const buffer_handle& extra,
                    const source_packet_info& info) override;

    const bool m_untimed;
    /// Declared before the sink, whose socket and timers must go before the event loop.
    const std::shared_ptr<worker_thread> m_worker;
    const std::shared_ptr<chunked_buffer_pool> m_receive_pool;

    mutable std::mutex m_turnstile;  ///< Held while waiting for the uploader mutex.
    mutable std::mutex m_mutex;      ///< The uploader mutex. It guards all that follows.
    upload_state m_state = upload_state::created;
    std::shared_ptr<file_source> m_source;
    std::shared_ptr<upload_sink> m_sink;
    std::uint64_t m_target_bitrate = 0;

    // What a sink or a source that is gone had to report.
    status_code m_sink_error = status_code::none;
    status_code m_source_error = status_code::none;
    file_source::file_status m_source_status = file_source::file_status::ok;
};

}  // namespace vemo
