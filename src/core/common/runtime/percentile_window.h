#pragma once

#include <map>

#include <boost/circular_buffer.hpp>

namespace vemo {

/// Order statistics of the last N samples. Ranks and percentiles count from the top: 0 is the maximum.
/// An empty window yields 0. Takes no lock.
class percentile_window {
public:
    explicit percentile_window(int window);

    void add(int value);
    void clear();

    /// In the upper half, the value with `rank` samples above it; in the lower half, the value with
    /// count - `rank` samples below it.
    int value_at_rank(int rank) const;
    /// 0 gives the maximum, 50 the median and 100 the minimum.
    int percentile(int percent) const { return value_at_rank(percent * count() / 100); }

    int count() const { return static_cast<int>(m_arrivals.size()); }
    bool is_full() const { return m_arrivals.full(); }
    bool is_empty() const { return m_arrivals.empty(); }

private:
    /// How many samples of the window have each value.
    std::map<int, int> m_histogram;
    boost::circular_buffer<int> m_arrivals;
};

}  // namespace vemo
