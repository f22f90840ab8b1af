#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "vemo.h"

namespace vemo {

class kept_texts;
class uploader;

/// What stands behind the handle of an upload: the uploader, and the thread that turns it once the server has
/// answered. Owned by the handle. After `start`, any thread may call it.
class upload_driver {
public:
    explicit upload_driver(const vemo_upload_config& config);
    /// Tells the server, if the session still runs, and waits for the thread.
    ~upload_driver();

    /// Turns the uploader on the caller's thread until the server has answered. `config` has been checked.
    /// With VEMO_OK the upload is under way or, if it has no thread, already complete.
    vemo_result start(const vemo_upload_config& config);
    bool has_thread() const { return m_thread.joinable(); }

    void request_finish() { m_finish_requested = true; }
    bool set_target_bitrate(std::uint64_t bitrate);

    vemo_result get_progress(std::int64_t& bytes_done, std::int64_t& total_bytes, std::int32_t& state) const;
    /// Fills the records that are not null.
    vemo_result get_stats(vemo_connection_status* status, vemo_network_stats* net,
                          vemo_error_correction_stats* ec, kept_texts& texts) const;

private:
    void run();
    void turn();

    const std::shared_ptr<uploader> m_uploader;
    const bool m_disconnect_flag;
    std::atomic<bool> m_finish_requested = false;
    std::thread m_thread;
};

}  // namespace vemo
