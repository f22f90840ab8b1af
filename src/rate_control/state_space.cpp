#include "rate_control/state_space.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vemo {

void state_space::add_column(std::vector<float> thresholds)
{
    constexpr auto too_many = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bin_count = thresholds.size() + 1;
    m_thresholds.at(m_defined_columns) = std::move(thresholds);
    m_multipliers[m_defined_columns++] = m_size;
    // A product that wrapped around could match the length of a short policy table.
    m_size = m_size > too_many / bin_count ? too_many : m_size * bin_count;
}

int state_space::non_empty_columns() const
{
    return static_cast<int>(
        std::ranges::count_if(m_thresholds, [](const auto& cuts) { return !cuts.empty(); }));
}

state_space::bins state_space::bins_of(const inputs& values) const
{
    bins digits{};
    for (std::size_t column = 0; column < columns; ++column) {
        const std::vector<float>& cuts = m_thresholds[column];
        digits[column] = static_cast<int>(std::ranges::lower_bound(cuts, values[column]) - cuts.begin());
    }
    return digits;
}

int state_space::state_of(const bins& digits) const
{
    std::int64_t state = 0;
    for (std::size_t column = 0; column < columns; ++column) {
        state += digits[column] * static_cast<std::int64_t>(m_multipliers[column]);
    }
    return static_cast<int>(state);
}

std::string state_space::state_key(const bins& digits)
{
    std::string key;
    for (const int digit : digits) key += (key.empty() ? "" : ",") + std::to_string(digit);
    return key;
}

}  // namespace vemo
