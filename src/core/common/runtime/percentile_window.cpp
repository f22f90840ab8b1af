/*
 * Keeps the samples twice, in order of arrival and as a sorted histogram, so that a rank is found
 * by walking distinct values from the nearer end. Both must change together.
 */
#include "core/common/runtime/percentile_window.h"

#include <algorithm>

namespace vemo {
namespace {

// Needs fewer skipped samples than the window holds, or it runs past the end. With 30, 20, 10, 10,
// skipping 1 from the top uses up the 30 and returns 20.
template <class Iterator>
int value_after(int skipped_samples, Iterator entry)
{
    for (; skipped_samples >= entry->second; ++entry) skipped_samples -= entry->second;
    return entry->first;
}

}  // namespace

percentile_window::percentile_window(int window) : m_arrivals(static_cast<std::size_t>(std::max(window, 1)))
{}

void percentile_window::add(int value)
{
    ++m_histogram[value];
    // The oldest sample leaves the histogram before push_back overwrites it in the ring.
    if (is_full()) {
        const auto oldest = m_histogram.find(m_arrivals.front());
        if (--oldest->second == 0) m_histogram.erase(oldest);
    }
    m_arrivals.push_back(value);
}

void percentile_window::clear()
{
    m_histogram.clear();
    m_arrivals.clear();
}

int percentile_window::value_at_rank(int rank) const
{
    if (is_empty()) return 0;
    if (rank <= count() / 2) return value_after(rank, m_histogram.rbegin());
    return value_after(count() - rank, m_histogram.begin());
}

}  // namespace vemo
