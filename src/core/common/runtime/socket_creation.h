#pragma once

#include "core/common/runtime/asio.h"

/// Sockets that are close-on-exec from the system call that makes them. Setting the flag afterwards leaves a
/// moment in which another thread of the host can fork and start a program that inherits the socket, and
/// with it the port or the connection. Usable from any thread on a socket that no other thread uses
/// meanwhile.

namespace vemo {

namespace detail {
/// A new close-on-exec descriptor, or -1 with `error` set.
int new_socket_descriptor(int family, int type, int protocol, error_code& error);
void close_descriptor(int descriptor);
}  // namespace detail

/// Opens `socket` for `protocol`, as its own `open` does, but close-on-exec in the same system call. On
/// failure `error` tells why and the socket stays closed.
template <typename Socket>
void open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol, error_code& error)
{
    const int descriptor =
        detail::new_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol(), error);
    if (descriptor < 0) return;
    socket.assign(protocol, descriptor, error);
    if (error) detail::close_descriptor(descriptor);
}

/// Takes one waiting connection off the non-blocking `acceptor` into the closed `client`, close-on-exec in
/// the same system call. An interrupted call is made again. `would_block` means that none waits, also when
/// the peer of one gave up before it was taken: as with Asio's own accept, the caller waits for the next.
error_code accept_close_on_exec(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& client);

}  // namespace vemo
