/*
 * Gives the network tests real UDP peers, a worker that runs only when called, a manual clock and
 * a captured log. A datagram sent by a plain_peer waits in the kernel until settle() or
 * run_until() lets the network read it and pass it to a recording_handler. The tests then compare
 * what the handler kept. Networks from make() are stopped before the worker, so a test need not
 * stop them itself.
 */
#pragma once

// What the tests of the networks share. The test's own thread runs the event loop, so between two calls of
// run_until nothing happens behind its back.

#include "core/common/protocol/certificate_details.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/rig/udp_socket.h"
#include "support/wait.h"

#include <gmock/gmock.h>

namespace vemo::test {

using testing::ElementsAre;
using testing::IsEmpty;

// The view does not own the bytes, so the text must outlive it.
inline byte_view view_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(byte_view data)
{
    return {data.begin(), data.end()};
}

inline buffer_handle buffer_of(std::string_view text)
{
    return buffer_handle::copy_of(view_of(text));
}

inline udp_endpoint loopback(std::uint16_t port)
{
    return {asio::ip::address_v4::loopback(), port};
}

// The pool is told not to grow, so `buffers` sets its chunk size once and for all.
inline std::shared_ptr<chunked_buffer_pool> make_pool(std::uint32_t buffers = 128)
{
    return std::make_shared<chunked_buffer_pool>(
        chunked_buffer_pool::options{.chunk_size = buffers, .grow = false});
}

inline int socket_option(int descriptor, int level, int name)
{
    // If the call fails, -1 remains and the caller's comparison fails, instead of passing on a
    // random value.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(descriptor, level, name, &value, &length);
    return value;
}

/// Keeps what a network tells it.
struct recording_handler : udp_receive_handler {
    bool handleReceive(const error_code& error, std::size_t size, buffer_handle buffer, int socket_index,
                       const udp_endpoint& sender, receive_time time) override
    {
        // An error is recorded alone: the buffer is not looked at, and texts and last keep their
        // values.
        if (error) {
            errors.push_back(error.value());
            return true;
        }
        EXPECT_EQ(size, buffer.size());
        texts.push_back(text_of(buffer.bytes()));
        last = {.size = size, .socket_index = socket_index, .sender = sender, .time = time};
        last_offset = buffer.offset();
        // The callback runs after everything is recorded, so it can look at the new datagram. It
        // can also still change takes_datagrams, which is read afterwards.
        if (on_datagram) on_datagram();
        return takes_datagrams;
    }

    void report_send_failure() override { ++send_failures; }
    void dtls_report_status(dtls_report_code code, const certificate_details&) override
    {
        reports.push_back(code);
    }
    bool autodtls() const override { return wants_dtls; }

    bool takes_datagrams = true;
    bool wants_dtls = false;
    std::function<void()> on_datagram;

    std::vector<std::string> texts;
    received_datagram last;
    int last_offset = 0;
    std::vector<int> errors;
    std::vector<dtls_report_code> reports;
    int send_failures = 0;
};

/// The other end: a plain socket on a loopback address.
class plain_peer {
public:
    // Port 0 lets the system pick a free port, so tests do not collide.
    explicit plain_peer(const std::string& address = "127.0.0.1") : m_socket({address, 0}) {}

    udp_endpoint endpoint() const { return {asio::ip::make_address(m_socket.local().address), port()}; }
    std::uint16_t port() const { return m_socket.local().port; }
    int descriptor() const { return m_socket.descriptor(); }

    void send(const udp_endpoint& to, std::string_view text) const
    {
        m_socket.send({to.address().to_string(), to.port()}, view_of(text));
    }
    void send(std::uint16_t port, std::string_view text) const
    {
        m_socket.send({m_socket.local().address == "::1" ? "::1" : "127.0.0.1", port}, view_of(text));
    }

    /// Everything that has arrived so far.
    const std::vector<std::string>& received()
    {
        // This reads until the socket is empty and appends, so the result covers the peer's whole
        // life and not just the news since the last call.
        while (m_socket.receive(
            [&](const rig::endpoint&, byte_view data) { m_texts.push_back(text_of(data)); })) {
        }
        return m_texts;
    }
    const std::vector<std::string>& wait_for(std::size_t count)
    {
        // A timeout marks the test as failed but does not end it. The caller then gets the texts
        // that did arrive, possibly fewer than `count`.
        EXPECT_TRUE(wait_until([&] { return received().size() >= count; }));
        return m_texts;
    }

private:
    rig::udp_socket m_socket;
    std::vector<std::string> m_texts;
};

class network_fixture : public testing::Test {
protected:
    network_fixture() { worker->start(); }
    ~network_fixture() override
    {
        // Networks stop while the worker is still there to serve them.
        for (const auto& network : m_networks) network->stop();
        worker->stop();
    }

    /// A network that is stopped when the test ends.
    template <class Network, class... Args>
    std::shared_ptr<Network> make(Args&&... args)
    {
        auto network = std::make_shared<Network>(std::forward<Args>(args)...);
        // The list holds UDPNetwork pointers, so Network has to be that class or derive from it.
        m_networks.push_back(network);
        return network;
    }

    template <class Network>
    std::shared_ptr<Network> started(std::shared_ptr<Network> network)
    {
        // No port is given, so tests ask getPort() for the one chosen.
        EXPECT_TRUE(network->start_on_port({.local_ip = "127.0.0.1"}));
        network->attach_to_worker();
        return network;
    }

    std::shared_ptr<UDPNetwork> started_network(UDPNetwork::options options = {})
    {
        return started(make<UDPNetwork>(io, std::move(options)));
    }

    /// Runs what is ready now.
    void settle()
    {
        // This ends when nothing is ready any more, so a task that always posts itself again would
        // keep it here forever.
        while (worker->run_one() > 0) {
        }
    }

    template <class Condition>
    [[nodiscard]] bool run_until(Condition&& condition)
    {
        // The loop is drained before each check, so the condition sees the effect of everything
        // that was ready.
        return wait_until([&] {
            settle();
            return condition();
        });
    }

    /// What the handler has been given, once that is at least `count` datagrams.
    std::vector<std::string> delivered(const std::shared_ptr<recording_handler>& to, std::size_t count)
    {
        // A count of 0 is met at once, after a single settle(). That is how a test asks for what
        // is there without waiting for more.
        EXPECT_TRUE(run_until([&] { return to->texts.size() >= count; }));
        return to->texts;
    }

    static bool send_text(UDPNetwork& network, const udp_endpoint& to, std::string_view text,
                          bool dtls = false)
    {
        return network.send_parts(to, 0, buffer_of(text), {}, {}, dtls);
    }

    // The clock and the log come before the worker, so they are in place when it is built and
    // outlive it.
    manual_clock clock;
    log_capture log;
    std::shared_ptr<worker_thread> worker =
        std::make_shared<worker_thread>(worker_thread::options{.caller_driven = true});
    // This refers into the worker, which therefore has to be declared first.
    io_context& io = worker->io();
    std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
    std::shared_ptr<recording_handler> acceptor = std::make_shared<recording_handler>();
    plain_peer peer;
    plain_peer stranger;

private:
    std::vector<std::shared_ptr<UDPNetwork>> m_networks;
};

}  // namespace vemo::test
