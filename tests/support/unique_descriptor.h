#pragma once

#include <unistd.h>

#include <utility>

namespace vemo::test {

/// Owns a file descriptor, such as a socket, and closes it when it goes or is given another, so that a
/// constructor that throws after opening one leaks nothing. Not safe to share between threads.
class unique_descriptor {
public:
    unique_descriptor() = default;
    explicit unique_descriptor(int descriptor) : m_descriptor(descriptor) {}
    unique_descriptor(unique_descriptor&& other) noexcept : m_descriptor(other.release()) {}
    unique_descriptor& operator=(unique_descriptor&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_descriptor() { reset(); }

    int get() const { return m_descriptor; }
    explicit operator bool() const { return m_descriptor >= 0; }

    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(m_descriptor, -1); }
    /// Closes the descriptor it holds, if any, and takes `descriptor`.
    void reset(int descriptor = -1)
    {
        if (const int old = std::exchange(m_descriptor, descriptor); old >= 0) ::close(old);
    }

private:
    int m_descriptor = -1;
};

}  // namespace vemo::test
