/*
 * Packs incoming bytes into buffers of a fixed capacity. put() starts a buffer when there is none,
 * copies whole units into it and calls deliver() once it is full or the input does not fit;
 * flush() and the timer deliver a part-filled one. One mutex covers the buffer, its number and the
 * timer, so callers and the time-out handler take turns.
 */
#include "core/common/runtime/timed_packet_aggregator.h"

#include <algorithm>

namespace vemo {

timed_packet_aggregator::timed_packet_aggregator(std::weak_ptr<aggregated_buffer_listener> listener,
                                                 const options& settings)
    : m_listener(std::move(listener)), m_options(settings)
{}

void timed_packet_aggregator::set_unit_size(int bytes)
{
    std::lock_guard lock(m_mutex);
    if (bytes > 0) m_unit_size = static_cast<std::size_t>(bytes);
}

void timed_packet_aggregator::set_timeout(io_context& io, std::chrono::milliseconds timeout)
{
    std::lock_guard lock(m_mutex);
    m_timer.reset();
    m_timeout = timeout;
    if (timeout > 0ms) m_timer.emplace(io);
}

bool timed_packet_aggregator::put(const buffer_handle& input)
{
    std::lock_guard lock(m_mutex);
    byte_view rest = input.bytes();
    if (rest.size() % m_unit_size != 0 || payload_capacity() < m_unit_size) return false;
    const bool keep_whole = !m_options.split && rest.size() <= payload_capacity();

    while (!rest.empty()) {
        if (!m_buffer) start_buffer();
        const std::size_t room = payload_capacity() - m_buffer.size();
        const std::size_t count = std::min(rest.size(), room) / m_unit_size * m_unit_size;
        // With 188-byte units, a capacity of 1500 and no splitting, 1316 bytes already stored
        // leave room for 184, so the next unit gets a count of 0. The buffer goes out and the loop
        // tries again with an empty one, which must fit: the capacity holds at least one unit, and
        // the whole input if keep_whole is set.
        const bool fits = keep_whole ? count == rest.size() : count > 0;
        if (fits) {
            std::copy_n(rest.begin(), count, m_buffer.data() + m_buffer.size());
            m_buffer.set_size(m_buffer.size() + count);
            rest = rest.subspan(count);
        }
        if ((!fits || count == room) && !deliver(delivery_status::full)) return false;
    }
    return true;
}

void timed_packet_aggregator::flush()
{
    std::lock_guard lock(m_mutex);
    deliver(delivery_status::flushed);
}

std::size_t timed_packet_aggregator::payload_capacity() const
{
    // Header room beyond the target size gives 0 instead of wrapping round, and put() then refuses
    // all input.
    return m_options.target_size - std::min(m_options.header_room, m_options.target_size);
}

void timed_packet_aggregator::start_buffer()
{
    m_buffer = buffer_handle::allocate(m_options.target_size);
    m_buffer.set_offset(static_cast<std::int32_t>(m_options.header_room));
    m_buffer.set_size(0);
    ++m_buffer_number;
    if (!m_timer) return;
    m_timer->expires_after(m_timeout);
    m_timer->async_wait([self = shared_from_this(), number = m_buffer_number](const error_code& error) {
        if (!error) self->on_timeout(number);
    });
}

void timed_packet_aggregator::on_timeout(std::uint64_t buffer_number)
{
    std::lock_guard lock(m_mutex);
    // If the buffer has gone out and no other was started, the number still matches, but deliver()
    // finds no buffer and does nothing.
    if (buffer_number == m_buffer_number) deliver(delivery_status::flushed);
}

bool timed_packet_aggregator::deliver(delivery_status status)
{
    if (!m_buffer) return true;
    const auto listener = m_listener.lock();
    if (!listener) return false;
    if (m_timer) m_timer->cancel();
    buffer_handle ready = std::move(m_buffer);
    listener->on_ready_buffer(ready, status);
    return true;
}

}  // namespace vemo
