// The other end of the wire, for tests: a server on a loopback port with a thread of its own. It takes any
// number of streams, bonded streams and uploads, records what it sees, and can be scripted to misbehave.
// It runs on real time. Any thread may call it, except from inside one of its own callbacks.
//
//     rig::receiver server({.payload_key = key});
//     ... open a stream to 127.0.0.1 : server.port(), and send the clip ...
//     ASSERT_TRUE(server.wait_for_bytes(clip.size()));
//     EXPECT_EQ(server.payload(), clip);
#pragma once

#include "support/rig/listening_port.h"
#include "support/rig/receiver_options.h"
#include "support/rig/recording.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vemo::rig {

class server;

/// How long the waits last by default: long enough for a sanitizer build on a crowded machine.
constexpr duration patience = 30s;

class receiver {
public:
    explicit receiver(receiver_options options = {});
    ~receiver();

    const endpoint& local() const { return m_socket.local(); }
    std::uint16_t port() const { return local().port; }
    /// True when senders may come by ::1 too, as `receiver_options::ipv6_too` asks where the machine allows.
    bool listens_on_ipv6() const { return m_socket.listens_on_ipv6(); }

    // Scripting.

    void configure(const std::function<void(receiver_options&)>& change);
    void set_silent(bool silent);
    /// Answers connect requests with this status from now on; `ok` accepts them again.
    void refuse(reply_status status);
    void redirect_to(const endpoint& target);
    /// Forgets every key and session, as a server process that was started again. The recording stays.
    void restart();

    // Sending, to the newest session that has not ended. Without one these throw std::logic_error.

    /// Sends any message; see `make_message`. The answer, if one comes, appears among the recorded messages.
    void send(byte_view message, message_kind kind = message_kind::notice);
    /// Sends a request until it is answered, and returns the answer.
    std::optional<control_message> ask(byte_view message, duration timeout = patience);
    /// Sends a report now, and then waits for an answer. False if none came.
    bool send_report(duration timeout = patience);
    /// Asks once for these packets, whether or not they are missing.
    void request(const std::vector<std::int64_t>& sequences);

    /// Sends a message on one peer's own channel, such as a single bonded link's.
    void send_to(const endpoint& address, byte_view message, message_kind kind = message_kind::notice);
    /// Sends any bytes at all from the receiver's port.
    void send_raw(const endpoint& address, byte_view datagram) const { m_socket.send(address, datagram); }

    // Observing.

    /// The condition runs under the receiver's mutex, whenever something may have changed.
    bool wait_until(const std::function<bool(const recording&)>& condition, duration timeout = patience);
    /// Waits until the newest session has delivered this much payload.
    bool wait_for_bytes(std::uint64_t count, duration timeout = patience);
    bool wait_for_messages(std::uint32_t id, std::size_t count = 1, duration timeout = patience);
    bool wait_for_sessions(std::size_t count = 1, duration timeout = patience);

    /// Reads the recording in place, under the receiver's mutex, and returns a copy of what `read` returns.
    template <class Reader>
    auto inspect(Reader read) const
    {
        const std::lock_guard lock(m_mutex);
        return read(recorded_locked());
    }
    /// Copies of the whole recording, of the newest session's record, and of that session's payload.
    recording recorded() const;
    session_record session() const;
    bytes payload(int index = 0) const;

private:
    const recording& recorded_locked() const;
    void run(const std::stop_token& stop);

    receiver_options m_options;
    listening_port m_socket;
    std::unique_ptr<server> m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<int> m_payload_waiters = 0;
    std::jthread m_thread;
};

}  // namespace vemo::rig
