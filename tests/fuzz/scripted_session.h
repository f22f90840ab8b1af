// What the targets for sinks share: a worker that the target turns, its clock, and the script in which the
// servers speak, the host sends and time passes.
#pragma once

#include "core/common/runtime/worker_thread.h"
#include "fuzz/fixed_clock.h"
#include "fuzz/scripted_server.h"

#include <functional>

namespace vemo::fuzz {

class scripted_session {
public:
    enum class step { server, send, wait, block_sends, count };

    explicit scripted_session(std::size_t server_count);
    /// The sink must have been stopped.
    ~scripted_session();

    io_context& io() const { return m_worker->io(); }
    const std::shared_ptr<scripted_server>& server(std::size_t index = 0) const { return m_servers[index]; }

    /// `send` has the host hand over one packet, which it may shape by the byte that it is given.
    void play(input& script, const std::function<void(std::uint8_t)>& send);

private:
    scripted_server& pick_server(input& script) const;
    void wait(std::chrono::milliseconds time);
    void settle();

    fixed_clock m_clock;
    std::shared_ptr<worker_thread> m_worker;
    std::vector<std::shared_ptr<scripted_server>> m_servers;
};

/// Writes the script of a seed.
class session_seed {
public:
    using route = scripted_server::route;

    /// `settings` are the bytes that the target reads before the script.
    explicit session_seed(const bytes& settings = {}) { m_script.raw(settings); }
    operator bytes() const { return m_script.data(); }

    /// Chooses the server and the route of the steps that follow.
    session_seed& via(std::uint8_t server, route how = route::plain);

    session_seed& agree_key();
    session_seed& reply(const bytes& message);
    session_seed& request(const bytes& message);
    /// `entries` are what follows the header.
    session_seed& ask_again(const rig::writer& entries);
    session_seed& send(std::uint8_t packets);
    session_seed& wait(std::chrono::milliseconds time);
    /// Packets, a second, and a report about them.
    session_seed& second(std::uint8_t dropped = 0);

private:
    rig::writer& begin(scripted_server::step what);

    rig::writer m_script;
    std::uint8_t m_server = 0;
    route m_route = route::plain;
};

}  // namespace vemo::fuzz
