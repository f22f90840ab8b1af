#pragma once

#include "core/common/runtime/clock.h"

namespace vemo {

/// The bookkeeping of a unit that collects small pieces up to a byte limit; a derived class keeps the pieces.
/// The owner serialises the calls, asks fits() before add(), and flushes a unit that is overdue.
class yesk_buffer_ptr_aggregator_impl {
public:
    enum class delivery_status { full = 0, flushed = 1 };

    yesk_buffer_ptr_aggregator_impl(int byte_limit, int max_delay_ms)
        : m_byte_limit(byte_limit), m_max_delay_ms(max_delay_ms)
    {}
    virtual ~yesk_buffer_ptr_aggregator_impl() = default;

    bool fits(int bytes) const { return m_accumulated + bytes <= m_byte_limit; }

    /// Counts `bytes`, and delivers when they fill the unit exactly.
    void add(int bytes)
    {
        m_accumulated += bytes;
        if (m_accumulated == m_byte_limit) return deliver(delivery_status::full);
        if (!m_started) m_start_ms = now_ms();
        m_started = true;
    }

    void flush() { deliver(delivery_status::flushed); }

    /// Milliseconds since the unit's first byte; 0 for an empty unit.
    std::int64_t elapsed() const { return m_started ? now_ms() - m_start_ms : 0; }
    int accumulated() const { return m_accumulated; }
    int byte_limit() const { return m_byte_limit; }
    int max_delay_ms() const { return m_max_delay_ms; }

protected:
    /// Starts a new unit. An override hands its pieces on and then calls this.
    virtual void deliver(delivery_status)
    {
        m_accumulated = 0;
        m_started = false;
    }

private:
    int m_byte_limit;
    int m_max_delay_ms;
    int m_accumulated = 0;
    bool m_started = false;
    std::int64_t m_start_ms = 0;
};

using delivery_status = yesk_buffer_ptr_aggregator_impl::delivery_status;

}  // namespace vemo
