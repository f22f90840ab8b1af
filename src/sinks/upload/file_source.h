#pragma once

#include "core/common/runtime/vemo_file.h"
#include "reliability/arq/late_data_provider.h"
#include "sinks/upload/upload_pacer.h"
#include "ts/source/data_source.h"

#include <variant>

namespace vemo {

class dynamic_buffer_pool;
class file_source;

/// What an upload reads.
struct file_input {
    struct by_name {};

    /// The path. For a block or a stream it is only a name, for the log and for the server.
    std::string name;
    /// A block stays the caller's and must outlive the source. A stream is taken over, and closed.
    std::variant<by_name, byte_view, std::FILE*> content{};
    /// The file is still being written, and its end is unknown until it is finalized. A block never grows.
    bool growing = false;
};

class file_source_listener {
public:
    /// The file has failed after the start, and the source delivers no more. This may come from within the
    /// sink's `send_data`, so it must not call the sink.
    virtual void on_source_failed(const std::shared_ptr<file_source>& source) = 0;

protected:
    ~file_source_listener() = default;
};

/// Cuts the file of an upload into numbered packets and paces them. Packet i holds the bytes from the start
/// offset plus i times the payload size, so any packet can be made again from the file and none is kept.
/// Behind the last packet it sends an empty one, an end marker, every second: that shows the server a loss
/// at the very end.
///
/// Owned by the uploader and by its job on the worker. It has no lock: every call is made under the
/// uploader mutex.
class file_source final : public data_source, public late_data_provider {
public:
    enum class file_status {
        ok = 0,
        unusable = 1,  ///< The file, block or stream could not be opened.
        seek_failed = 4,
        read_failed = 5,    ///< Also for a file that has become shorter.
        out_of_range = 10,  ///< The terms of the start do not suit the file.
    };

    /// The command that says that a growing file is complete.
    static constexpr std::int32_t finalize_command = 10;
    static constexpr std::int64_t unknown_size = -1;

    struct file_information {
        std::int64_t size = 0;
        std::string name;
    };

    struct start_options {
        std::uint64_t max_bitrate = 0;     ///< The server's limit, in bits/s.
        std::uint64_t target_bitrate = 0;  ///< In bits/s.
        std::uint32_t payload_size = 0;
        std::uint64_t start_offset = 0;
        std::optional<std::uint64_t> length{};  ///< Without one, up to the end of the file.
    };

    /// `status` tells whether the input could be opened. The consumer and the listener outlive the source.
    file_source(source_consumer& consumer, file_source_listener& listener, const file_input& input);
    ~file_source() override;

    source_kind kind() const override { return source_kind::file; }

    /// The options come from the server, and are checked.
    file_status start(const start_options& options);
    bool stop() override;
    bool pause() override;
    bool resume() override;
    bool command(std::int32_t code) override;
    /// Never above the server's limit. At 0 no new data leave.
    bool set_target_bitrate(std::uint64_t bits_per_second) override;

    /// One round: delivers the packets that are due and returns their number. A packet that the consumer
    /// refuses is offered again first. With none to offer it delivers an empty handle, on which the sink
    /// sends its resends.
    int work();

    late_data give_late_data(std::uint32_t sequence) override;

    file_status status() const { return m_file_status; }
    /// `unknown_size` for a growing file that is not finalized.
    std::int64_t file_size() const { return m_size; }
    file_information file_info() const { return {m_size, get_id()}; }
    /// The offset up to which the file has been delivered.
    std::int64_t position() const { return static_cast<std::int64_t>(m_position); }
    /// Whether every byte has been handed out. Until then the server cannot have the whole file.
    bool gave_everything() const { return m_end_offset && m_given_offset >= *m_end_offset; }

private:
    bool open(const file_input& input);
    bool suits_file(const start_options& options) const;
    void finalize();
    void fail(file_status reason);

    int send_new_packets();
    bool read_next_packet();
    bool wait_for_growth();
    bool send_held_packet();
    void send_end_marker_if_due();
    bool deliver(const buffer_handle& packet);
    bool read_again(const buffer_handle& packet, std::uint32_t sequence);

    /// A packet of the right size, with a clean header and without its data. Empty when the pool is.
    buffer_handle make_packet(std::uint32_t sequence) const;
    bool read_data(const buffer_handle& packet);
    bool seek_to(std::uint64_t offset);

    std::uint64_t offset_of(std::uint32_t sequence) const;
    /// Where the file stands between calls.
    std::uint64_t read_offset() const;
    bool is_last(std::uint32_t sequence) const;
    bool is_done() const { return m_end_offset && m_position >= *m_end_offset; }
    bool is_running() const { return m_state == source_state::running && !m_stopped; }

    file_source_listener& m_listener;
    const std::shared_ptr<dynamic_buffer_pool> m_pool;
    vemo_file m_file;
    file_status m_file_status = file_status::ok;
    std::int64_t m_size = 0;

    std::uint32_t m_payload_size = 0;
    std::uint64_t m_start_offset = 0;
    std::optional<std::uint64_t> m_end_offset;  ///< Unknown while the file grows.

    std::uint32_t m_next_sequence = 0;
    std::uint64_t m_position = 0;
    /// Ahead of the position when the server has asked for packets before their turn.
    std::uint64_t m_given_offset = 0;
    buffer_handle m_held;  ///< The next packet, read but not yet accepted.
    std::optional<std::int64_t> m_last_marker_ms;

    upload_pacer m_pacer;
    std::uint64_t m_max_bitrate = 0;
    bool m_waiting_for_growth = false;
    bool m_paused = false;
    bool m_stopped = false;
};

}  // namespace vemo
