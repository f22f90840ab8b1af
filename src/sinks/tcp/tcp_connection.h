#pragma once

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vemo {

/// One outgoing TCP connection that only writes, in the clear or inside TLS.
/// Owned by a `TsTcpSender` and used only on its event loop, one operation at a time. While one is
/// pending the connection may be closed, but destroyed only once the loop has stopped.
class tcp_connection {
public:
    using completion = std::function<void(const error_code&)>;

    explicit tcp_connection(io_context& io);
    ~tcp_connection();

    void connect(const tcp_endpoint& server, completion done);

    /// Runs the TLS handshake, which fails for a certificate that the built-in roots do not vouch
    /// for. Returns false, and never calls `done`, if TLS cannot be set up.
    bool start_tls(const std::string& host, completion done);

    /// After the handshake: whether the certificate is good and is that of `host`.
    bool is_verified_as(const std::string& host) const;

    /// Writes every byte of the buffers, which the caller keeps until then.
    void write(const std::vector<buffer_handle>& buffers, completion done);

    /// Ends the stream and waits for the server to end its side. Closing sooner could lose data: with
    /// anything unread, such as a reply or a TLS ticket, the kernel resets the connection and
    /// discards what it has not yet sent.
    void shut_down(completion done);

    void close();

private:
    struct tls_session;

    void end_tcp_stream(completion done);
    void discard_input(completion done);

    asio::ip::tcp::socket m_socket;
    std::unique_ptr<tls_session> m_tls;
    std::array<std::uint8_t, 4096> m_discarded{};
};

}  // namespace vemo
