/*
 * Drives UDPNetworkExternal without a socket, through two static callbacks that stand for the
 * host's transport. The fixture passes the waiting queue as the read value, the sent list as the
 * send value and the host itself as the context, and the callbacks check that each pointer comes
 * back in its place. Tests fill the queue or force a result, let the worker or a direct
 * simple_receive pull from it, then look at the handler's texts or at the sent list.
 */
#include "core/common/udp/udp_network_external.h"
#include "network_fixture.h"

#include <deque>

namespace vemo::test {
namespace {

/// A host that reads from a queue and sends into a list.
struct fake_host {
    // A forced result or an empty queue returns before data and from are written, so the network
    // then has a count but no sender to go by.
    static std::int32_t read(void* context, void* data, std::uint32_t, void* from, void* value)
    {
        auto& host = *static_cast<fake_host*>(context);
        EXPECT_EQ(value, &host.waiting);
        if (host.on_read) host.on_read();
        if (host.read_result) return *host.read_result;
        if (host.waiting.empty()) return 0;

        std::memcpy(from, host.server.data(), sizeof(sockaddr_in));
        // With npos the whole text is copied whatever the capacity argument says, so a queued text
        // must fit the network's buffer.
        const auto size = host.waiting.front().copy(static_cast<char*>(data), std::string::npos);
        host.waiting.pop_front();
        return static_cast<std::int32_t>(size);
    }

    static std::int32_t send(void* context, const void* data, std::int32_t size, const void* to, void* value)
    {
        auto& host = *static_cast<fake_host*>(context);
        EXPECT_EQ(value, &host.sent);
        EXPECT_EQ(std::memcmp(to, host.server.data(), sizeof(sockaddr_in)), 0);
        host.sent.emplace_back(static_cast<const char*>(data), size);
        // The text is recorded even when the count falls short: with bytes_not_sent at 1, "short"
        // is in the list while the network hears 4 of 5.
        return size - host.bytes_not_sent;
    }

    const udp_endpoint server = loopback(2088);
    std::deque<std::string> waiting;
    std::vector<std::string> sent;
    std::optional<std::int32_t> read_result;
    int bytes_not_sent = 0;
    std::function<void()> on_read;
};

class external_network : public network_fixture {
protected:
    fake_host host;
    std::shared_ptr<chunked_buffer_pool> pool = make_pool(1);
    std::shared_ptr<UDPNetworkExternal> network = make<UDPNetworkExternal>(
        *worker, pool, host_transport{fake_host::read, fake_host::send, &host.waiting, &host.sent, &host});
};

TEST_F(external_network, delivers_what_the_host_reads_after_the_start)
{
    // Queued before the start, so the start has to discard it: "fresh" alone may reach the
    // handler.
    host.waiting = {"from an earlier session"};
    started(network)->addHandler(host.server, handler);
    network->set_accept_handlers(acceptor);
    EXPECT_FALSE(network->start_on_port({}));
    EXPECT_EQ(network->get_socket(), -1);

    host.waiting.push_back("fresh");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("fresh"));
    EXPECT_EQ(handler->last.sender, host.server);

    // With its handler gone the server is an unknown sender, so the flood is counted at the
    // acceptor.
    network->removeHandler(host.server);
    network->attach_to_worker();
    host.waiting.assign(250, "flood");
    worker->run_one();
    EXPECT_EQ(acceptor->texts.size(), 100u) << "one round, of one job";
}

TEST_F(external_network, a_failed_or_overlong_read_is_an_error)
{
    started(network)->addHandler(host.server, handler);
    for (const std::int32_t result : {-1, 1501}) {
        host.read_result = result;
        // Neither result may pass as data, and both reach the handler as error value 1.
        EXPECT_EQ(network->simple_receive(), 0);
    }
    EXPECT_THAT(handler->errors, ElementsAre(1, 1));
    EXPECT_THAT(handler->texts, IsEmpty());
}

TEST_F(external_network, what_is_read_during_a_stop_is_not_delivered)
{
    started(network)->addHandler(host.server, handler);
    host.waiting = {"too late"};
    // Stops the network from inside the read callback, so simple_receive gets a datagram back when
    // the network has already stopped.
    host.on_read = [&] { network->stop(); };
    EXPECT_EQ(network->simple_receive(), 0);
    EXPECT_THAT(handler->texts, IsEmpty());
    EXPECT_EQ(handler.use_count(), 1);
    // The pool has a single buffer, so getting one proves that the interrupted read gave it back.
    EXPECT_TRUE(pool->GetBuffer());
}

TEST_F(external_network, every_kind_of_send_reaches_the_host)
{
    started(network);
    const byte_view list[] = {view_of("li"), view_of("st")};
    // Two of these make 3002 bytes, which send_parts must refuse before the host is called:
    // nothing of them shows in the sent list.
    const auto half = buffer_of(std::string(1501, 'x'));

    EXPECT_TRUE(send_text(*network, host.server, "one"));
    EXPECT_TRUE(network->send_parts(host.server, 0, buffer_of("a"), buffer_of("b"), buffer_of("c"), false));
    EXPECT_TRUE(network->send(host.server, 0, list, false));
    EXPECT_TRUE(network->simple_async_send(host.server, 0, buffer_of("skip this"), 5));
    EXPECT_FALSE(network->send_parts(host.server, 0, half, half, {}, false));
    host.bytes_not_sent = 1;
    EXPECT_FALSE(send_text(*network, host.server, "short"));

    EXPECT_THAT(host.sent, ElementsAre("one", "abc", "list", "this", "short"));
}

TEST_F(external_network, never_sends_in_the_clear_what_needs_dtls)
{
    started(network);
    // DTLS is demanded first for one send, by the last argument, and then for the whole network.
    EXPECT_FALSE(send_text(*network, host.server, "secret", true));
    network->set_dtls_only(true);
    EXPECT_FALSE(send_text(*network, host.server, "secret"));
    EXPECT_THAT(host.sent, IsEmpty());
}

}  // namespace
}  // namespace vemo::test
