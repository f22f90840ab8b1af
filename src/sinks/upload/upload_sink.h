#pragma once

#include "core/common/protocol/upload_blocks.h"
#include "sinks/base/network_sink.h"
#include "sinks/upload/file_transfer_retransmission_logic.h"
#include "sinks/upload/upload_window.h"

namespace vemo {

class UDPNetwork;

/// The owner of an upload sink. Calls come on the worker, with the sink mutex free.
class upload_sink_listener : public sink_event_listener {
public:
    /// The server has taken the session. `answer` says whether it takes the file too, and on which terms.
    virtual void on_upload_sink_ready(const upload_file_reply_block& answer) = 0;

private:
    // These are the events of a live stream.
    void on_push_sink_ready(const sink_ptr&) final {}
    void on_push_sink_master_ready(const sink_ptr&) final {}
    void on_sink_packet(const sink_ptr&, const buffer_handle&) final {}
};

/// The session of a file upload. It asks the server to take the file, and then lets the file source's packets
/// out as the window and its limiter allow, resends first. A packet that it refuses stays with the source.
///
/// Owned by the uploader, which calls it, and turns its worker, under the uploader mutex. The locks are those
/// of `network_sink`.
class upload_sink final : public network_sink, private late_data_provider, private resend_sender {
public:
    struct options {
        std::shared_ptr<upload_sink_listener> listener{};
        std::string user{};
        stream_key_text password{};
        std::string file_name{};
        bool untimed = false;  ///< No round trip is measured.
    };

    struct start_options {
        std::shared_ptr<sendrecv_logic> channel{};
        std::shared_ptr<UDPNetwork> network{};  ///< With its socket open. The sink stops it.
        session_timing timing{};
        upload_file_block file{};
        /// A directory at the server, to which the file's name is added, or a whole location with "://".
        std::string target{};
        /// The highest rate to begin with, in bits/s, unless an earlier upload has found one for this server.
        std::uint64_t initial_rate_cap = 0;
        /// Sent packets are read from the file again when they are needed, and not kept.
        bool resend_from_file = true;
    };

    upload_sink(io_context& io_service, options settings);

    /// Sends the request. Whatever the answer, the owner must stop the sink in the end.
    bool start(start_options settings);
    /// `provider` makes the packets that the server asks for again. It is not owned.
    bool set_late_data_provider(late_data_provider* provider) override;

    /// `data` is a file packet with room for its media header, or empty to send only the resends that wait.
    /// False when it has to be offered again.
    bool send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info) override;

    /// `flag` is carried for the server. False when the sink is stopped or out of buffers.
    bool send_disconnect(status_code reason, bool flag);

    buffer_handle on_nelt_message(const buffer_handle& packet) override;
    void on_nelt_reply(const buffer_handle& packet) override;

private:
    using network_sink::send_qos_packet;
    using network_sink::start;

    // These need the sink mutex free.
    void handle_upload_reply(byte_view message);
    void handle_play_rate(byte_view message);
    void take_confirmation(byte_view keepalive);
    buffer_handle answer_pause_request();

    // These need it held.
    bool send_upload_request();
    bool accept_session(std::uint32_t ssrc, std::uint32_t packet_rate);
    bool stop_locked() override;
    void make_send_filter() override;
    bool source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char fec_type,
                      std::uint32_t bitrate) override;
    send_result send_qos_packet(const buffer_handle& header, const buffer_handle& payload, bool resend,
                                const send_options& sending) override;
    void update_last_good(std::uint32_t sequence) override;
    /// The send filter's way to pass a request on. The packet is sent later, so the answer is always empty.
    late_data give_late_data(std::uint32_t sequence) override;
    void handle_retransmission_request(std::uint32_t sequence);
    bool send_resend(const buffer_handle& header, const buffer_handle& packet) override;

    start_options m_settings;
    upload_window m_window;
    file_transfer_retransmission_logic m_resends;
};

}  // namespace vemo
