// The uploader always resends from the file, so the sink's other way is tested here, without one.

#include "sinks/upload/upload_sink.h"

#include "core/common/channel/udp_send_recv.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network_simple.h"
#include "sinks/upload/file_packet.h"
#include "support/bytes.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

constexpr std::uint32_t payload_size = 1000;
constexpr std::uint32_t packet_count = 300;
constexpr std::uint32_t packet_rate = 5000;
constexpr std::uint64_t bitrate = packet_rate * payload_size * 8;

struct session_events final : upload_sink_listener {
    void on_upload_sink_ready(const upload_file_reply_block&) override { ready = true; }
    void on_data_sink_fatal_error(const sink_ptr& sink) override { end = sink->status(); }

    bool ready = false;
    std::optional<status_code> end;
};

buffer_handle packet_of(const bytes& file, std::uint32_t sequence)
{
    bytes packet(file_packet::data_offset + payload_size);
    file_packet::write_word(&packet[packet_header_size], sequence == packet_count - 1);
    std::copy_n(&file[sequence * payload_size], payload_size, &packet[file_packet::data_offset]);
    return buffer_handle::copy_of(packet);
}

TEST(upload_sink, repairs_losses_from_its_cache_when_it_has_no_file_to_read_again)
{
    const bytes file = random_bytes(packet_count * payload_size);
    rig::receiver server;
    rig::lossy_link link(server.local());
    link.drop_if([count = 0](const rig::link_datagram& datagram) mutable {
        return rig::type_of(datagram.data) == rig::packet_type::upload && ++count % 10 == 5;
    });

    const auto worker = std::make_shared<worker_thread>(worker_thread::options{true, nullptr, {}});
    worker->start();
    const auto pool = std::make_shared<chunked_buffer_pool>(
        chunked_buffer_pool::options{.buffer_size = 1500, .chunk_size = 64, .name = "test"});
    const auto network = std::make_shared<UDPNetworkSimple>(*worker, pool);
    ASSERT_TRUE(network->start_on_port({.remote_ip = link.local().address}));
    const udp_endpoint remote(asio::ip::make_address(link.local().address), link.port());

    const auto events = std::make_shared<session_events>();
    const auto sink = std::make_shared<upload_sink>(
        worker->io(), upload_sink::options{.listener = events, .user = "user", .file_name = "clip.ts"});
    EXPECT_TRUE(sink->start(
        {.channel = std::make_shared<UDPSendRecv>(worker->io(), network, remote, UDPSendRecv::options{}),
         .network = network,
         .file = {.file_size = std::ssize(file),
                  .payload_size = payload_size,
                  .packet_rate = packet_rate,
                  .bitrate = bitrate},
         .initial_rate_cap = bitrate,
         .resend_from_file = false}));

    std::uint32_t next = 0;
    EXPECT_TRUE(wait_until([&] {
        worker->run_one();
        if (!events->ready || events->end) return events->end.has_value();
        // An empty packet lets the waiting resends out.
        if (next == packet_count)
            sink->send_data({}, {}, {});
        else if (sink->send_data(packet_of(file, next), {}, {.sequence = next}))
            ++next;
        return false;
    }));
    sink->stop();
    worker->stop();

    EXPECT_EQ(events->end, status_code::end_of_file);
    EXPECT_EQ(server.payload(), file);
    EXPECT_GE(server.session().resend_recovered, packet_count / 10);
}

}  // namespace
}  // namespace vemo::test
