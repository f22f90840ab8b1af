/*
 * Makes and accepts sockets through direct system calls, so that close-on-exec is set at birth,
 * and reports failures as error codes taken from errno.
 */
#include "core/common/runtime/socket_creation.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vemo {
namespace {

error_code last_error()
{
    return {errno, boost::system::system_category()};
}

}  // namespace

int detail::new_socket_descriptor(int family, int type, int protocol, error_code& error)
{
    const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    // Success clears whatever error the caller passed in.
    error = descriptor < 0 ? last_error() : error_code{};
    return descriptor;
}

void detail::close_descriptor(int descriptor)
{
    ::close(descriptor);
}

error_code accept_close_on_exec(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& client)
{
    tcp_endpoint peer;
    for (;;) {
        // Set again on each pass, because accept4 reads it as the room available and writes back
        // the length used.
        auto length = static_cast<socklen_t>(peer.capacity());
        const int descriptor = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            peer.resize(length);
            error_code error;
            client.assign(peer.protocol(), descriptor, error);
            // A failed assign leaves the descriptor without an owner, so it is closed here.
            if (error) ::close(descriptor);
            return error;
        }
        // Saved at once, before another call can change errno.
        const int cause = errno;
        if (cause == EINTR) continue;
        if (cause == ECONNABORTED || cause == EPROTO) return asio::error::would_block;
        return {cause, boost::system::system_category()};
    }
}

}  // namespace vemo
