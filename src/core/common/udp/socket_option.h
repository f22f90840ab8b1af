#pragma once

// Socket options on a plain descriptor, with their outcome as an error code.

#include "core/common/runtime/asio.h"

#include <sys/socket.h>

#include <string>

namespace vemo {

/// The error that the last system call of this thread left.
error_code last_system_error();

template <typename Value>
error_code set_socket_option(int descriptor, int level, int name, const Value& value)
{
    return ::setsockopt(descriptor, level, name, &value, sizeof value) == 0 ? error_code{}
                                                                            : last_system_error();
}

error_code bind_to_device(int descriptor, const std::string& device);

/// What the kernel made of a request for SO_SNDBUF or SO_RCVBUF.
struct granted_buffer {
    int bytes = 0;        ///< In the request's terms; the request itself when the kernel did not tell.
    std::string outcome;  ///< "0", or the text of the error.
};

granted_buffer read_buffer_size(int descriptor, int name, int requested);

/// The explanation that is logged for an error number of a polled receive.
const char* receive_error_text(int error_number);

}  // namespace vemo
