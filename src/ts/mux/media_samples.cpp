/*
 * Implements the ring buffer between the thread that pushes and the one that takes. Only
 * push_sample moves m_write and only get_sample moves m_read, so neither index has two writers.
 */
#include "ts/mux/media_samples.h"

#include "core/common/runtime/logger.h"

namespace vemo {

bool media_samples::push_sample(sample_ptr sample)
{
    // This happens before the check for room, so a rejected sample can set it too. A sample
    // without a PTS leaves it open for the next one.
    if (!m_first_timestamp && sample) m_first_timestamp = sample->pts();

    const std::size_t write = m_write;
    const std::size_t next = (write + 1) % capacity;
    if (next == m_read) {
        ++m_overflows;
        VEMO_LOG(error, muxer) << "media_samples::push_sample - failed to push avail= "
                               << max_samples - size() << " total overflows=" << m_overflows
                               << " index=" << m_number << " id=" << m_id;
        return false;
    }
    m_slots[write] = std::move(sample);
    // Published only after the slot is filled, or the reader could take a slot without its sample.
    m_write = next;
    return true;
}

sample_ptr media_samples::get_sample()
{
    if (empty()) {
        VEMO_LOG(debug, muxer) << "media_samples::get_sample - no sample. index=" << m_number
                               << " id=" << m_id;
        return nullptr;
    }
    const std::size_t read = m_read;
    sample_ptr sample = std::move(m_slots[read]);
    // The slot is emptied before this hands it back to the pushing thread.
    m_read = (read + 1) % capacity;
    if (!sample)
        VEMO_LOG(error, muxer) << "media_samples::get_sample poped sample from queue. sample = NULL. index="
                               << m_number << " id=" << m_id;
    return sample;
}

optional_time media_samples::peek_timestamp(bool use_dts) const
{
    const media_sample* head = peek();
    if (!head) return std::nullopt;
    return use_dts ? head->decoding_time() : head->pts();
}

void media_samples::clear()
{
    while (!empty()) get_sample();
    m_first_timestamp.reset();
}

}  // namespace vemo
