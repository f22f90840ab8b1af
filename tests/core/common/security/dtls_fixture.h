/*
 * Lets tests run DTLS sessions without a real network. What a session sends lands in the outbox of
 * its dtls_end and goes nowhere until exchange hands it to the other end or talk_over_udp sends it
 * through a socket. What it reports is recorded there too, for the tests to compare. Timers run
 * only in advance, which moves the clock and polls the loop, so carrying datagrams alone never
 * triggers a resend.
 */
#pragma once

#include "core/common/security/dtls_client.h"
#include "core/common/security/dtls_server.h"
#include "support/certificates.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gmock/gmock.h>

namespace vemo::test {

/// Stands in for a network: it keeps all that its session sends, delivers and reports.
struct dtls_end final : dtls_owner {
    explicit dtls_end(io_context& loop) : io(loop) {}

    io_context& get_io_service() override { return io; }
    buffer_handle get_buffer() override { return buffer_handle::allocate(1500); }

    bool dtls_send_packet(const buffer_handle& datagram, const dtls_peer_context&) override
    {
        // Copies the bytes, so the record stays as it was sent whatever becomes of the buffer.
        outbox.emplace_back(datagram.bytes().begin(), datagram.bytes().end());
        return true;
    }

    void dtls_deliver_packet(buffer_handle packet, const dtls_peer_context&) override
    {
        delivered.emplace_back(text_of(packet.bytes()));
    }

    void dtls_handshake_complete(const dtls_peer_context&, const certificate_details& details) override
    {
        ++completions;
        certificate = details;
    }

    void dtls_handshake_failed(dtls_report_code code, const certificate_details& details) override
    {
        failures.push_back(code);
        certificate = details;
        session->stop();  // As a network does; it would hang if the session held its mutex.
    }

    void dtls_state_unknown_expired(const udp_endpoint&) override { ++expiries; }

    void receive(byte_view datagram)
    {
        // The peer context equals the one the handshake was started with, so the datagram seems to
        // come from the same peer.
        session->handle_receive(buffer_handle::copy_of(datagram), dtls_peer_context::init(0, {}));
    }

    /// The record that carries `text`; empty if the session refuses it.
    bytes encrypt(std::string_view text)
    {
        // Hands the text over in three parts, one of them empty, so that handle_send has to join
        // them into one packet: "media" goes as "m", nothing and "edia". The text must not be
        // empty, as substr(1) would throw.
        const byte_view parts[] = {bytes_of(text.substr(0, 1)), {}, bytes_of(text.substr(1))};
        const buffer_handle record = session->handle_send(parts);
        return record ? bytes(record.bytes().begin(), record.bytes().end()) : bytes{};
    }

    std::vector<bytes> take_outbox() { return std::exchange(outbox, {}); }
    // An expiry does not count as an outcome, so a wait for one goes on after the client has given
    // up.
    bool has_outcome() const { return completions > 0 || !failures.empty(); }

    io_context& io;
    std::vector<bytes> outbox;
    std::vector<std::string> delivered;
    std::vector<dtls_report_code> failures;
    int completions = 0;
    int expiries = 0;
    certificate_details certificate;
    std::shared_ptr<DTLSHandler> session;
};

/// A client and a server on a frozen clock. They talk to each other in memory, or to a program over UDP.
class dtls_fixture : public testing::Test {
protected:
    void start_client(const dtls_client::options& settings = {})
    {
        // Each start makes a new end with empty lists and zero counters, so a loop of cases sees
        // only its own results.
        client = std::make_shared<dtls_end>(io);
        const auto session = std::make_shared<dtls_client>(client);
        // Must be set before the handshake starts, because dtls_handshake_failed stops the session
        // through this pointer.
        client->session = session;
        ASSERT_TRUE(session->init_client_CTX(settings));
        ASSERT_TRUE(session->initiate_dtls_handshake(dtls_peer_context::init(0, {})));
    }

    bool start_server(const identity& credentials, dtls_server::options settings = {})
    {
        // An identity without a key leaves the file settings as they are, which is how a server
        // without any files is started.
        if (!credentials.key.empty()) {
            settings.private_key_file = files.write("key.pem", credentials.key);
            settings.certificate_chain_file = files.write("chain.pem", credentials.certificate);
        }
        server = std::make_shared<dtls_end>(io);
        const auto session = std::make_shared<dtls_server>(server);
        server->session = session;
        return session->init_server_CTX(settings, dtls_peer_context::init(0, {}));
    }

    static void carry(dtls_end& from, dtls_end& to)
    {
        // The outbox is emptied before the first delivery. Answers go to the outbox of the other
        // end and wait for the next carry.
        for (const bytes& datagram : from.take_outbox()) to.receive(datagram);
    }

    /// Carries datagrams both ways until both ends are silent.
    void exchange()
    {
        while (!client->outbox.empty() || !server->outbox.empty()) {
            carry(*client, *server);
            carry(*server, *client);
        }
    }

    void connect()
    {
        ASSERT_TRUE(start_server(self_signed_identity()));
        start_client();
        exchange();
        ASSERT_TRUE(client->session->is_established() && server->session->is_established());
    }

    void advance(std::chrono::milliseconds duration)
    {
        // Steps of 1 ms let each timer fire at its own time, even one that a handler has just set
        // anew. The restart is needed because a loop that ran out of work stays stopped and would
        // poll nothing.
        for (; duration > 0ms; --duration) {
            time.advance(1ms);
            io.restart();
            io.poll();
        }
    }

    /// Carries datagrams between `end` and `program`, or whoever sent last, until `condition` holds.
    template <class Condition>
    bool talk_over_udp(dtls_end& end, Condition condition)
    {
        return wait_until([&] {
            // A client needs program to be set beforehand. A server has nothing to send until a
            // first datagram has come, and receive_from then fills in the sender.
            for (const bytes& datagram : end.take_outbox()) socket.send_to(asio::buffer(datagram), program);
            // The condition is judged only when no datagram is waiting, and after the outbox has
            // been sent. After each datagram the result is false, so that the answers go out
            // first.
            if (socket.available() == 0) return condition();
            bytes datagram(socket.available());
            socket.receive_from(asio::buffer(datagram), program);
            if (!lose || !lose(datagram)) end.receive(datagram);
            return false;
        });
    }

    // Members are destroyed in reverse order: both ends go first, while the loop they refer to,
    // the log and the clock still exist.
    manual_clock time;
    log_capture log;
    temp_dir files;
    io_context io;
    const ip_address loopback = asio::ip::address_v4::loopback();
    asio::ip::udp::socket socket{io, {loopback, 0}};
    udp_endpoint program;
    std::function<bool(const bytes&)> lose;  // Chooses datagrams of the program that never arrive.
    std::shared_ptr<dtls_end> client;
    std::shared_ptr<dtls_end> server;
};

}  // namespace vemo::test
