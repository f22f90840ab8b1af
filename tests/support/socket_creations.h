// Counts the sockets that the program makes without close-on-exec in the call that makes them: by socket() or
// accept4() without SOCK_CLOEXEC, or by accept(). Setting the flag in a later call is too late, for another
// thread can fork and start a program in between. It replaces those three functions for the library too, so
// only one source file of a program may include it.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace {

/// Since the program started, by any of its threads.
std::atomic<int> inheritable_sockets = 0;

/// The definition that this one stands in front of: a sanitizer's, or the C library's.
template <typename Function>
Function* next_definition(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int socket(int family, int type, int protocol) noexcept
{
    static auto* const next = next_definition<int(int, int, int)>("socket");
    if (!(type & SOCK_CLOEXEC)) ++inheritable_sockets;
    return next(family, type, protocol);
}

extern "C" __attribute__((visibility("default"))) int accept(int listener, sockaddr* address,
                                                             socklen_t* length)
{
    static auto* const next = next_definition<int(int, sockaddr*, socklen_t*)>("accept");
    ++inheritable_sockets;
    return next(listener, address, length);
}

extern "C" __attribute__((visibility("default"))) int accept4(int listener, sockaddr* address,
                                                              socklen_t* length, int flags)
{
    static auto* const next = next_definition<int(int, sockaddr*, socklen_t*, int)>("accept4");
    if (!(flags & SOCK_CLOEXEC)) ++inheritable_sockets;
    return next(listener, address, length, flags);
}
