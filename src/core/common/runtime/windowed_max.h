#pragma once

#include <algorithm>

#include <boost/circular_buffer.hpp>

namespace vemo {

/// The maximum of the last N samples, in constant time per sample on average. Takes no lock.
template <class T>
class windowed_max {
public:
    explicit windowed_max(int window) : m_candidates(static_cast<std::size_t>(std::max(window, 1))) {}

    void push(T sample)
    {
        if (!is_full())
            ++m_sample_count;
        else if (--m_candidates.front().samples == 0)
            m_candidates.pop_front();

        candidate newest{sample, 1};
        for (; !m_candidates.empty() && m_candidates.back().value <= sample; m_candidates.pop_back())
            newest.samples += m_candidates.back().samples;
        m_candidates.push_back(newest);
    }

    /// 0 for an empty window.
    T max() const { return is_empty() ? T{} : m_candidates.front().value; }
    bool is_full() const { return m_sample_count == m_candidates.capacity(); }
    bool is_empty() const { return m_sample_count == 0; }

    void clear()
    {
        m_candidates.clear();
        m_sample_count = 0;
    }

private:
    /// A sample that can still become the maximum. It also stands for the smaller ones just before it.
    struct candidate {
        T value;
        std::size_t samples;
    };

    /// Oldest first, with strictly falling values.
    boost::circular_buffer<candidate> m_candidates;
    std::size_t m_sample_count = 0;
};

}  // namespace vemo
