/*
 * Runs a test server on a thread of its own and lets a test script it, send through it and wait on
 * what it records. The loop feeds datagrams from the socket to the server, ticks it and wakes the
 * waiters, while public calls reach the same server from the test's thread. One mutex guards the
 * options, the server and its recording, so loop and callers take turns.
 */
#include "support/rig/receiver.h"

#include "support/rig/server.h"

#include <algorithm>
#include <stdexcept>

namespace vemo::rig {

namespace {

constexpr auto tick_interval = 2ms;
constexpr auto ask_interval = 250ms;

session& connected_session(const server& protocol)
{
    if (!protocol.newest_session()) throw std::logic_error("the test receiver has no session");
    return *protocol.newest_session();
}

}  // namespace

// The thread is the last member, so it starts once the socket, server and mutex exist. On
// destruction it goes first: std::jthread requests a stop and joins before anything the loop uses
// is gone.
receiver::receiver(receiver_options options)
    : m_options(std::move(options)),
      m_socket(m_options.local, m_options.ipv6_too),
      m_server(std::make_unique<server>(
          m_options, [this](const endpoint& to, byte_view datagram) { m_socket.send(to, datagram); })),
      m_thread([this](const std::stop_token& stop) { run(stop); })
{}

receiver::~receiver() = default;

void receiver::run(const std::stop_token& stop)
{
    time_point ticked_at;
    while (!stop.stop_requested()) {
        // Waits before taking the mutex, so that callers can get in between passes.
        m_socket.wait(tick_interval);
        const std::lock_guard lock(m_mutex);
        const time_point now = clock::now();
        m_socket.receive(
            [&](const endpoint& from, byte_view data) { m_server->on_datagram(from, data, now); });
        // A burst can bring the loop round before a tick is due. Its datagrams have reached the
        // server, but waiters are woken only with the next tick, about 2 ms later at most.
        if (now - ticked_at < tick_interval) continue;
        ticked_at = now;
        m_server->tick(now, m_options.probe_tail || m_payload_waiters > 0);
        m_changed.notify_all();
    }
}

void receiver::configure(const std::function<void(receiver_options&)>& change)
{
    const std::lock_guard lock(m_mutex);
    change(m_options);
}

void receiver::set_silent(bool silent)
{
    configure([&](receiver_options& options) { options.silent = silent; });
}

void receiver::refuse(reply_status status)
{
    const std::lock_guard lock(m_mutex);
    m_options.on_connect = [status](const connect_request&, connect_reply& reply) { reply.status = status; };
}

void receiver::redirect_to(const endpoint& target)
{
    const std::lock_guard lock(m_mutex);
    m_options.on_connect = [target](const connect_request&, connect_reply& reply) {
        reply.status = reply_status::redirect;
        reply.redirect_host = target.address;
        reply.redirect_port = target.port;
    };
}

void receiver::restart()
{
    const std::lock_guard lock(m_mutex);
    m_server->restart();
}

void receiver::send(byte_view message, message_kind kind)
{
    const std::lock_guard lock(m_mutex);
    connected_session(*m_server).send_message(message, kind);
}

std::optional<control_message> receiver::ask(byte_view message, duration timeout)
{
    // The id sits at byte 8 of the message, and the answer is matched by it.
    const std::uint32_t id = reader(message, 8).u32();
    const time_point start = clock::now();
    std::optional<control_message> answer;
    const auto answered = [&](const recording& seen) {
        // The time check keeps out a reply to an earlier request with the same id.
        for (const control_message& each : seen.messages)
            if (each.is_reply() && each.id == id && each.time >= start) answer = each;
        return answer.has_value();
    };
    // The timeout is checked only after a full wait. With 600 ms, unanswered requests go out at
    // about 0, 250 and 500 ms, and the call gives up at about 750.
    do send(message, message_kind::request);
    while (!wait_until(answered, ask_interval) && clock::now() - start < timeout);
    return answer;
}

bool receiver::send_report(duration timeout)
{
    std::unique_lock lock(m_mutex);
    rig::session& target = connected_session(*m_server);
    const session_record& record = target.record();
    // Read before sending and under the same lock, so the answer can't be counted before the wait
    // begins.
    const std::uint64_t answered = record.reports_answered;
    target.send_report(clock::now());
    return m_changed.wait_for(lock, timeout, [&] { return record.reports_answered > answered; });
}

void receiver::request(const std::vector<std::int64_t>& sequences)
{
    const std::lock_guard lock(m_mutex);
    connected_session(*m_server).send_requests(sequences);
}

void receiver::send_to(const endpoint& address, byte_view message, message_kind kind)
{
    const std::lock_guard lock(m_mutex);
    peer* target = m_server->find_peer(address);
    if (!target) throw std::logic_error("the test receiver knows no such peer");
    target->send_message(message, kind);
}

bool receiver::wait_until(const std::function<bool(const recording&)>& condition, duration timeout)
{
    std::unique_lock lock(m_mutex);
    // The condition is tested at once, after each wake and a last time at the timeout. It runs
    // with the mutex held, so calling `recorded` or `session` from it would deadlock.
    return m_changed.wait_for(lock, timeout, [&] { return condition(recorded_locked()); });
}

bool receiver::wait_for_bytes(std::uint64_t count, duration timeout)
{
    // While this is above zero the loop ticks the server with tail probing on. It is a count, so
    // overlapping waits don't switch it off for each other, and atomic, because it changes outside
    // the mutex.
    ++m_payload_waiters;
    const bool arrived =
        wait_until([&](const recording& seen) { return seen.session().payload_bytes >= count; }, timeout);
    --m_payload_waiters;
    return arrived;
}

bool receiver::wait_for_messages(std::uint32_t id, std::size_t count, duration timeout)
{
    const auto arrived = [&](const recording& seen) {
        return static_cast<std::size_t>(std::ranges::count(seen.messages, id, &control_message::id)) >= count;
    };
    return wait_until(arrived, timeout);
}

bool receiver::wait_for_sessions(std::size_t count, duration timeout)
{
    return wait_until([&](const recording& seen) { return seen.sessions.size() >= count; }, timeout);
}

const recording& receiver::recorded_locked() const
{
    return m_server->recorded();
}

recording receiver::recorded() const
{
    return inspect([](const recording& seen) { return seen; });
}

session_record receiver::session() const
{
    return inspect([](const recording& seen) { return seen.session(); });
}

bytes receiver::payload(int index) const
{
    // An index outside 0 to 7 throws std::out_of_range.
    return inspect([&](const recording& seen) { return seen.session().payload.at(index); });
}

}  // namespace vemo::rig
