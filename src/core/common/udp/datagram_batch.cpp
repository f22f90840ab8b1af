#include "core/common/udp/datagram_batch.h"

#include "core/common/udp/socket_option.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace vemo {

namespace {

receive_time last_receive_time(int descriptor)
{
    timeval time{};
    if (::ioctl(descriptor, SIOCGSTAMP, &time) != 0) time = {};
    return {.present = true, .ticks = to_90khz_ticks(time)};
}

}  // namespace

std::uint32_t to_90khz_ticks(const timeval& time)
{
    const std::int64_t microseconds = std::int64_t{time.tv_sec} * 1'000'000 + time.tv_usec;
    return static_cast<std::uint32_t>((microseconds * 9 + 50) / 100);
}

datagram_batch::datagram_batch(const options& settings)
    : m_options(settings), m_slots(settings.capacity), m_messages(settings.capacity)
{}

void datagram_batch::describe_slot(std::size_t position)
{
    auto& [buffer, sender, area] = m_slots[position];
    const std::uint32_t headroom = std::min<std::uint32_t>(m_options.headroom, buffer.capacity());
    buffer.set_offset(static_cast<std::int32_t>(headroom));
    area = {buffer.data(), buffer.capacity() - headroom};

    msghdr& header = m_messages[position].msg_hdr;
    header.msg_name = sender.data();
    header.msg_namelen = static_cast<socklen_t>(sender.capacity());
    header.msg_iov = &area;
    header.msg_iovlen = 1;
}

error_code datagram_batch::read_from(int descriptor)
{
    m_count = 0;
    for (std::size_t position = 0; position < m_slots.size(); ++position) describe_slot(position);

    // With MSG_TRUNC the kernel reports the whole length of a datagram that it had to cut.
    const int count = ::recvmmsg(descriptor, m_messages.data(), static_cast<unsigned>(m_messages.size()),
                                 MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count < 0) return last_system_error();

    m_count = static_cast<std::size_t>(count);
    if (m_options.kernel_time) m_time = last_receive_time(descriptor);
    return {};
}

received_datagram datagram_batch::take(std::size_t position, int socket_index)
{
    auto& [buffer, sender, area] = m_slots[position];
    const std::size_t size = m_messages[position].msg_len;
    buffer.set_size(static_cast<std::uint32_t>(std::min(size, area.iov_len)));
    return {.buffer = std::move(buffer),
            .size = size,
            .socket_index = socket_index,
            .sender = sender,
            .time = m_time};
}

}  // namespace vemo
