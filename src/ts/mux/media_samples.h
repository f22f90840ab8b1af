/// The frames of one source that wait for the muxer: a fixed ring that allocates nothing after it is built.
///
/// One thread may push while another peeks and takes, without a lock. clear() needs both to be still.
#pragma once

#include "ts/mux/media_sample.h"

#include <array>
#include <atomic>
#include <string>

namespace vemo {

class media_samples {
public:
    static constexpr std::size_t max_samples = 600;

    /// The number and the id only name the queue in log lines.
    explicit media_samples(int number) : m_number(number) {}
    void set_id(const std::string& id) { m_id = id; }

    /// False when the queue is full.
    bool push_sample(sample_ptr sample);
    /// Takes the oldest sample; null when there is none.
    sample_ptr get_sample();
    /// The oldest sample, which stays queued; null when there is none.
    const media_sample* peek() const { return empty() ? nullptr : m_slots[m_read].get(); }
    /// Its PTS or, with `use_dts`, its decoding time.
    optional_time peek_timestamp(bool use_dts) const;
    void clear();

    std::size_t size() const
    {
        const std::size_t write = m_write;
        const std::size_t read = m_read;
        return write + (write < read ? capacity : 0) - read;
    }
    bool empty() const { return m_read == m_write; }
    bool almost_full() const { return size() >= max_samples - 1; }

    /// The first PTS that was offered since the queue was made or cleared.
    optional_time first_timestamp() const { return m_first_timestamp; }
    std::int64_t overflows() const { return m_overflows; }

private:
    /// One slot stays free, so that equal indexes can only mean an empty queue.
    static constexpr std::size_t capacity = max_samples + 1;
    static constexpr std::size_t cache_line_size = 64;

    const int m_number;
    std::string m_id;
    optional_time m_first_timestamp;
    std::int64_t m_overflows = 0;
    alignas(cache_line_size) std::atomic<std::size_t> m_write{0};
    alignas(cache_line_size) std::atomic<std::size_t> m_read{0};
    alignas(cache_line_size) std::array<sample_ptr, capacity> m_slots;
};

}  // namespace vemo
