// Datagrams into an upload. The uploader opens a socket of its own, so the target takes its place between the
// sink and the file source.

#include "core/common/channel/udp_send_recv.h"
#include "fuzz/scripted_session.h"
#include "rate_control/limit_cache.h"
#include "sinks/upload/file_source.h"
#include "sinks/upload/upload_sink.h"

namespace vemo::fuzz {
namespace {

constexpr std::uint32_t payload_size = 534;
constexpr std::uint32_t packet_rate = 2000;
// 2000 packets of 534 bytes each make 8,544,000 bits a second.
constexpr std::uint64_t bitrate = std::uint64_t{packet_rate} * payload_size * 8;

// The file input only views these bytes, so they have to live as long as any source made from it.
const bytes file_content = test::random_bytes(20'000);

// Links the two ends: the server's answer, passed on by the sink, starts the source, the source's
// packets go into the sink, and a fatal error of the sink stops both.
class upload_owner final : public upload_sink_listener, source_consumer, file_source_listener {
public:
    // `self` must own this very object, as the sink takes it for its listener. The source is made
    // first, because the sink is started with its file size.
    void start(const std::shared_ptr<upload_owner>& self, scripted_session& session)
    {
        m_source = std::make_shared<file_source>(
            static_cast<source_consumer&>(*this), static_cast<file_source_listener&>(*this),
            file_input{.name = "clip.ts", .content = byte_view(file_content)});
        m_sink = std::make_shared<upload_sink>(session.io(), upload_sink::options{.listener = self});

        const udp_endpoint server(asio::ip::address_v4::loopback(), 2088);
        // The process remembers the rate of the last upload, which was that of another input.
        limit_cache::instance().store(server.address(), {.limit = packet_rate / 2, .step = 10});
        session.server()->start_on_port({});
        const bool started =
            m_sink->start({.channel = std::make_shared<UDPSendRecv>(session.io(), session.server(), server,
                                                                    UDPSendRecv::options{.autodtls = false}),
                           .network = session.server(),
                           .file = {.file_size = m_source->file_size(),
                                    .payload_size = payload_size,
                                    .packet_rate = packet_rate},
                           .initial_rate_cap = bitrate});
        require(started, "the upload starts");
    }

    void work()
    {
        if (m_running) m_source->work();
    }

    // This can run twice: from a callback, when the source will not start or the sink fails, and
    // again at the end of the run. Clearing the flag first turns later calls of work() into
    // nothing.
    void stop()
    {
        m_running = false;
        m_source->stop();
        m_sink->stop();
    }

private:
    void on_upload_sink_ready(const upload_file_reply_block& answer) override
    {
        // The limits and the offset come from the reply, which the script can fill with other
        // values, so a source that will not start ends the upload without failing the run.
        m_running = m_source->start({.max_bitrate = answer.max_bitrate,
                                     .target_bitrate = bitrate,
                                     .payload_size = answer.payload_size,
                                     .start_offset = answer.start_offset}) == file_source::file_status::ok;
        if (!m_running) return stop();
        m_sink->set_late_data_provider(m_source.get());
    }

    void on_data_sink_fatal_error(const sink_ptr&) override { stop(); }

    void on_source_failed(const std::shared_ptr<file_source>&) override
    {
        require(false, "no datagram makes a sound file fail");
    }

    bool put_packet(const buffer_handle& packet, const buffer_handle& extra,
                    const source_packet_info& info) override
    {
        return m_sink->send_data(packet, extra, {static_cast<std::uint32_t>(info.sequence), info.timestamp});
    }

    // Declared ahead of the sink and so released after it, because the sink is given a plain
    // pointer to the source for late data.
    std::shared_ptr<file_source> m_source;
    std::shared_ptr<upload_sink> m_sink;
    bool m_running = false;
};

void run(input script)
{
    scripted_session session(1);
    const auto owner = std::make_shared<upload_owner>();
    owner->start(owner, session);
    session.play(script, [&](std::uint8_t) { owner->work(); });
    owner->stop();
}

std::vector<bytes> seeds()
{
    // The server takes up the upload at the given offset. With 15,000 of the 20,000 bytes already
    // there, 5,000 are left: nine payloads of 534 bytes and one of 194.
    const auto accepted = [](std::uint64_t start_offset) {
        const rig::connect_reply reply{.ssrc = 0x1234,
                                       .upload = {{packet_rate, bitrate, payload_size, start_offset}}};
        return session_seed().reply(reply.encode(rig::message_id::connect)).second().second(2);
    };
    const rig::writer losses = rig::writer().u32(2).u32(1).u32(3).u32(1);
    // 0x3F000000 is 0.5 as a 32-bit float.
    const bytes half_rate = rig::make_message(rig::message_id::set_playrate, rig::writer().u32(0x3F000000));

    return {
        accepted(0).ask_again(losses).send(31).request(half_rate).second().request(rig::report().encode()),
        accepted(15'000)
            .ask_again(losses)
            .send(31)
            .second()
            .request(rig::make_message(rig::message_id::pause))
            .request(rig::make_disconnect(rig::disconnect_reason::end_of_file))};
}

const target upload("upload", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
