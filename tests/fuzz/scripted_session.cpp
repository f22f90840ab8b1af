#include "fuzz/scripted_session.h"

namespace vemo::fuzz {
namespace {

// These keep a run short, so that one which takes long has found a fault.
constexpr int most_steps = 100;
constexpr int most_packets_in_a_step = 31;

constexpr auto wait_unit = 100ms;

}  // namespace

scripted_session::scripted_session(std::size_t server_count)
    : m_worker(std::make_shared<worker_thread>(worker_thread::options{true, nullptr, {}}))
{
    m_worker->start();
    while (m_servers.size() < server_count) m_servers.push_back(std::make_shared<scripted_server>(io()));
}

scripted_session::~scripted_session()
{
    settle();
    m_worker->stop();
    for (const auto& server : m_servers)
        require(server.use_count() == 1, "a stopped sink lets go of its network");
}

void scripted_session::play(input& script, const std::function<void(std::uint8_t)>& send)
{
    settle();
    for (int steps = 0; steps < most_steps && !script.empty(); ++steps) {
        switch (script.choice<step>()) {
        case step::server: pick_server(script).play(script); break;
        case step::send: {
            const std::uint8_t shape = script.u8();
            for (int packets = script.u8() & most_packets_in_a_step; packets > 0; --packets) {
                m_clock.advance(2ms);
                send(shape);
            }
            break;
        }
        case step::wait: wait(script.u8() * wait_unit); break;
        default: pick_server(script).full ^= true;
        }
        settle();
    }
}

scripted_server& scripted_session::pick_server(input& script) const
{
    return *m_servers[script.u8() % m_servers.size()];
}

void scripted_session::wait(std::chrono::milliseconds time)
{
    for (; time > 0ms; time -= 1s) {
        m_clock.advance(std::min<std::chrono::milliseconds>(time, 1s));
        settle();
    }
}

void scripted_session::settle()
{
    for (int cycles = 0; m_worker->run_one() > 0; ++cycles)
        require(cycles < 1000, "the worker comes to rest");
}

session_seed& session_seed::via(std::uint8_t server, route how)
{
    m_server = server;
    m_route = how;
    return *this;
}

rig::writer& session_seed::begin(scripted_server::step what)
{
    return m_script.u8(int(scripted_session::step::server)).u8(m_server).u8(int(what)).u8(m_route);
}

session_seed& session_seed::agree_key()
{
    begin(scripted_server::step::agree_key);
    return *this;
}

session_seed& session_seed::reply(const bytes& message)
{
    begin(scripted_server::step::reply).list(message);
    return *this;
}

session_seed& session_seed::request(const bytes& message)
{
    begin(scripted_server::step::request).u8(1).list(message);
    return *this;
}

session_seed& session_seed::ask_again(const rig::writer& entries)
{
    begin(scripted_server::step::packet).u8(rig::packet_type::resend).list(entries.data());
    return *this;
}

session_seed& session_seed::send(std::uint8_t packets)
{
    m_script.u8(int(scripted_session::step::send)).u8(1).u8(packets);
    return *this;
}

session_seed& session_seed::wait(std::chrono::milliseconds time)
{
    m_script.u8(int(scripted_session::step::wait)).u8(static_cast<std::uint64_t>(time / wait_unit));
    return *this;
}

session_seed& session_seed::second(std::uint8_t dropped)
{
    constexpr std::uint8_t any_flow = 255;
    send(12).wait(1s).begin(scripted_server::step::report).raw(bytes{any_flow, 2, dropped, 0, 5, 8, 4});
    return *this;
}

}  // namespace vemo::fuzz
