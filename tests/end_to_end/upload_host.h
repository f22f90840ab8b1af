// A host application that uploads one file, through vemo.h alone. It closes its upload when it goes.
#pragma once

#include "end_to_end/host.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vemo::test {

/// The bytes of the file in each packet at the default MTU.
constexpr std::size_t upload_payload = 1420;

class upload_host {
public:
    struct progress_report {
        vemo_result result = VEMO_OK;
        std::int64_t done = 0;
        std::int64_t total = 0;
        std::int32_t state = 0;
    };

    /// Writes `size` seeded bytes to a file, and configures its upload by path at 40 Mbit/s.
    upload_host(const rig::endpoint& server, std::size_t size)
        : content(rig::seeded_bytes(size, 7)), path(directory.write("clip.ts", content)), m_server(server)
    {
        vemo_prepare_configuration(nullptr, nullptr, &config);
        config.user = host::user;
        config.session = host::password;
        config.host = m_server.address.c_str();
        config.port = server.port;
        config.file_name = path.c_str();
        config.upload_text_a = "incoming";
        config.max_bitrate = config.target_bitrate = 40'000'000;
    }
    upload_host(const upload_host&) = delete;
    ~upload_host() { close(); }

    vemo_result start() { return vemo_upload_file(&handle, config); }

    progress_report progress() const
    {
        progress_report report;
        report.result = vemo_get_upload_progress(handle, &report.done, &report.total, &report.state);
        return report;
    }

    [[nodiscard]] bool wait_until_sent(std::int64_t bytes) const
    {
        return wait_until([&] { return progress().done >= bytes; });
    }

    /// Waits for the end of the upload, and gives its result.
    vemo_result finish() const
    {
        EXPECT_TRUE(wait_until([&] { return progress().state != VEMO_STATE_CONNECTED; }, 120s)) << "it hangs";
        return progress().result;
    }

    /// The whole upload. A tiny one can be over before it has a handle.
    vemo_result run()
    {
        const vemo_result result = start();
        return handle ? finish() : result;
    }

    void close()
    {
        if (handle) vemo_close_stream(std::exchange(handle, nullptr));
    }

    temp_dir directory;
    rig::bytes content;
    std::string path;
    vemo_upload_config config{};
    stream_handle* handle = nullptr;

private:
    rig::endpoint m_server;
};

/// The library remembers the rate that it found for an address, so each server gets an address of its own.
inline rig::receiver_options upload_server(rig::receiver_options options = {})
{
    static int s_servers = 0;
    ++s_servers;
    options.local.address =
        "127.9." + std::to_string(s_servers / 250) + "." + std::to_string(s_servers % 250 + 1);
    return options;
}

/// A server that changes its answer to the upload request.
inline rig::receiver_options upload_server_answering(std::function<void(rig::upload_reply&)> edit)
{
    return upload_server(
        {.on_connect = [edit](const auto&, rig::connect_reply& reply) { edit(*reply.upload); }});
}

/// The server has put together exactly these bytes, from its start offset on.
inline testing::AssertionResult holds(const rig::receiver& server, rig::byte_view content)
{
    const rig::session_record seen = server.session();
    if (seen.upload_complete && seen.digest.hex() == rig::sha256(content).hex())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "the server has " << seen.payload_bytes << " bytes for " << content.size()
           << "; complete=" << seen.upload_complete << " malformed=" << seen.malformed;
}

}  // namespace vemo::test
