#include "core/common/udp/socket_option.h"

#include <cerrno>

namespace vemo {

error_code last_system_error()
{
    return {errno, boost::system::system_category()};
}

error_code bind_to_device(int descriptor, const std::string& device)
{
    const auto length = static_cast<socklen_t>(device.size() + 1);
    if (::setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), length) == 0) return {};
    return last_system_error();
}

granted_buffer read_buffer_size(int descriptor, int name, int requested)
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (::getsockopt(descriptor, SOL_SOCKET, name, &bytes, &length) != 0)
        return {requested, last_system_error().message()};
    return {bytes / 2, "0"};  // The kernel doubles the request to make room for its bookkeeping.
}

const char* receive_error_text(int error_number)
{
    switch (error_number) {
    case EINTR: return "A signal interrupted recvfrom() before any data was available. ";
    case EIO: return "An I/O error occurred while reading from or writing to the file system. ";
    case EBADF: return "The socket argument is not a valid file descriptor.";
    case ENOMEM: return "Insufficient memory was available to fulfill the request. ";
    case EFAULT: return "The buffer, address or address_len parameter can not be accessed or written. ";
    case EINVAL: return "The MSG_OOB flag is set and no out-of-band data is available. ";
    case ENOSR: return "There were insufficient STREAMS resources available for the operation to complete. ";
    case ENOTSOCK: return "The socket argument does not refer to a socket. ";
    case EOPNOTSUPP: return "The specified flags are not supported for this socket type. ";
    case ECONNRESET: return "A connection was forcibly closed by a peer. ";
    case ENOBUFS: return "Insufficient resources were available in the system to perform the operation. ";
    case ENOTCONN: return "A receive is attempted on a connection-mode socket that is not connected. ";
    case ETIMEDOUT:
        return "The connection timed out during connection establishment, or due to a transmission "
               "timeout on active connection. ";
    default: return "unkown";
    }
}

}  // namespace vemo
