#pragma once

#include "core/common/channel/control_cipher.h"
#include "core/common/protocol/certificate_details.h"
#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/nelt_message_handler.h"
#include "core/common/runtime/asio.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vemo {

class fragment_list;

/// The control channel towards one peer. It numbers and encrypts control packets, resends requests until they
/// are answered, matches the replies, answers repeated requests from memory, and lets media pass in both
/// directions. A derived class supplies the wire: it implements `send_packet` and feeds `handle_new_packet`.
///
/// A sink owns it through a shared reference, and it holds the sink from `start` to `stop`. Receiving and the
/// timer run on the worker thread; any thread may call the rest, under any lock. Its own mutex is never held
/// while the owner or `send_packet` is called, and the media path does not take it.
class sendrecv_logic : public std::enable_shared_from_this<sendrecv_logic> {
public:
    static constexpr std::chrono::milliseconds default_request_timeout{10'000};

    /// With `serialize_receive`, `handle_new_packet` handles one control packet at a time, for a wire that
    /// delivers on several threads. The mutex for that is taken by no other call.
    explicit sendrecv_logic(io_context& io, bool serialize_receive = false);
    virtual ~sendrecv_logic();

    /// False when it already runs.
    virtual bool start(std::shared_ptr<nelt_message_handler> owner);

    /// Drops the waiting requests unreported, the saved replies and the owner. `start` may follow.
    virtual bool stop();

    /// Forgets requests and replies as `stop` does and numbers from 1 again, but keeps running with its
    /// owner. A stopped channel stays stopped.
    void restart();

    bool is_running() const { return m_running; }

    /// The stream id that goes into every control packet.
    void set_ssrc(std::uint32_t ssrc);
    std::uint32_t get_ssrc() const { return m_ssrc; }

    /// 16, 24 or 32 bytes encrypt all later requests and notices, an empty key ends that, and any other
    /// length changes nothing.
    void set_key(byte_view key) { m_cipher.set_key(key); }

    /// Sends a packet made by `write_message` as a notice, a request or a request_once. A request is kept
    /// even if this first send fails. A time-out that is not positive means the default.
    bool send_control_message(buffer_handle packet, control_kind kind,
                              std::chrono::milliseconds timeout = {});

    /// Sends a request that is resent until it is answered.
    bool send_request(buffer_handle packet)
    {
        return send_control_message(std::move(packet), control_kind::request);
    }

    /// Saves a late answer to a request. Nothing is sent: the peer gets it when it repeats the request.
    void send_reply(const buffer_handle& request, const buffer_handle& reply);

    /// Sends the buffers, as they are, as one datagram. False when the first is empty or the channel is
    /// stopped.
    bool send_message(const buffer_handle& first, const buffer_handle& second = {});
    bool send_message_3(const buffer_handle& first, const buffer_handle& second, const buffer_handle& third);
    bool send_message_list(const fragment_list& packet);

    /// Takes one datagram from the peer. False when the channel is stopped or decryption failed.
    bool handle_new_packet(const buffer_handle& packet);

    virtual bool dtls_enabled() const { return false; }
    virtual certificate_details get_certificate_details() const { return {}; }

    /// The peer; unspecified for a channel that has no socket of its own.
    virtual udp_endpoint get_remote_endpoint() const { return {}; }

    /// The same, with an IPv4-mapped address given as IPv4.
    udp_endpoint get_remote_address() const;

protected:
    /// Puts one datagram on the wire. Called on any thread, perhaps under the sink mutex.
    virtual bool send_packet(const buffer_handle& first, const buffer_handle& second,
                             const buffer_handle& third) = 0;
    virtual bool send_packet(const fragment_list& packet) = 0;

    /// All of `send_control_message` but the send: returns the wire form, or an empty handle on failure.
    buffer_handle prepare_control_message(buffer_handle packet, control_kind kind,
                                          std::chrono::milliseconds timeout = {});

    /// Empty unless the channel runs.
    std::shared_ptr<nelt_message_handler> owner() const;

    /// The stream id before the last `set_ssrc`. Packets under way may still carry it.
    std::uint32_t previous_ssrc() const { return m_prev_ssrc; }

    io_context& io() const { return m_io; }

private:
    struct pending_request {
        std::int64_t deadline_ms = 0;
        buffer_handle wire{};     ///< Empty for a request that is sent only once.
        buffer_handle message{};  ///< In the clear, for the failure report.
    };

    struct saved_reply {
        std::int64_t time_ms = 0;
        buffer_handle wire;
    };

    /// What a timer tick has to do once it has released the mutex.
    struct timer_work {
        std::vector<buffer_handle> resends;
        std::vector<buffer_handle> failures;
    };

    bool check_running() const;
    bool handle_control_packet(const buffer_handle& packet);
    void handle_reply(const buffer_handle& packet, std::uint32_t sequence);
    void handle_request(const buffer_handle& packet, const sendrecv_packet_header& header);
    buffer_handle make_reply(const buffer_handle& reply, const sendrecv_packet_header& request, bool encrypt);
    buffer_handle find_saved_reply(std::uint32_t sequence) const;
    void saveReply(std::uint32_t sequence, const buffer_handle& wire);
    void on_timer(std::uint64_t generation);

    // These need m_mutex.
    void begin_session();
    void forget_session();
    void arm_timer(std::chrono::milliseconds delay);
    timer_work sweep(std::int64_t now);

    io_context& m_io;
    const bool m_serialize_receive;
    std::mutex m_receive_mutex;
    control_cipher m_cipher;
    std::atomic<bool> m_running = false;  ///< Changes only under m_mutex.
    std::atomic<std::uint32_t> m_ssrc = 0;
    std::atomic<std::uint32_t> m_prev_ssrc = 0;

    mutable std::mutex m_mutex;  ///< Guards everything below.
    std::shared_ptr<nelt_message_handler> m_owner;
    std::uint32_t m_sequence = 0;
    std::map<std::uint32_t, pending_request> m_pending;
    std::map<std::uint32_t, saved_reply> m_saved_replies;
    timer m_timer;
    std::uint64_t m_timer_generation = 0;  ///< Tells the current wait from one that fired before its cancel.
    bool m_timer_idle = false;             ///< The current wait is the long one.
};

}  // namespace vemo
