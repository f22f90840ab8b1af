#pragma once

#include "core/common/udp/datagram.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <vector>

namespace vemo {

/// The buffers that one system call reads datagrams into. Those that stay unused are kept for the next read.
/// It belongs to the thread that reads the socket.
class datagram_batch {
public:
    struct options {
        /// The most datagrams in one read.
        std::size_t capacity = 1;
        /// Bytes left free in front of each datagram.
        std::uint32_t headroom = 0;
        /// Asks the kernel when the last datagram of each read arrived, and gives that time to all of them.
        bool kernel_time = false;
    };

    explicit datagram_batch(const options& settings);

    /// Replaces the buffers that were taken. False when `get_buffer` gives none; those it gave are kept.
    template <typename GetBuffer>
    bool fill(GetBuffer&& get_buffer)
    {
        for (auto& slot : m_slots) {
            if (!slot.buffer) slot.buffer = get_buffer();
            if (!slot.buffer) return false;
        }
        return true;
    }

    /// Reads without waiting. The batch must have been filled.
    error_code read_from(int descriptor);

    /// The number of datagrams that the last read gave.
    std::size_t count() const { return m_count; }
    received_datagram take(std::size_t position, int socket_index);

private:
    struct slot {
        buffer_handle buffer;
        udp_endpoint sender;
        iovec area{};
    };

    void describe_slot(std::size_t position);

    const options m_options;
    std::vector<slot> m_slots;
    std::vector<mmsghdr> m_messages;
    std::size_t m_count = 0;
    receive_time m_time;
};

/// The low 32 bits of the time in 90 kHz ticks, rounded to the nearest.
std::uint32_t to_90khz_ticks(const timeval& time);

}  // namespace vemo
