#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vemo {

/// The situations that a rate policy tells apart. Thresholds cut each of nine inputs into bins, and the nine
/// bin numbers are the digits of the state number, column 0 the least significant. A plain value.
class state_space {
public:
    static constexpr std::size_t columns = 9;
    static constexpr std::array<const char*, columns> column_names{"DeltaRTT_JitterNormSpace",
                                                                   "RTT_JitterNormSpace",
                                                                   "BurstSpace",
                                                                   "ChlossSpace",
                                                                   "CongestionSpace",
                                                                   "LatencyOverRTTSpace",
                                                                   "normalized_fec",
                                                                   "normalized_source_rate",
                                                                   "jitter_ratio"};

    using inputs = std::array<float, columns>;
    using bins = std::array<int, columns>;

    /// Defines the next column. The thresholds must not decrease.
    void add_column(std::vector<float> thresholds);

    /// The number of states, or the largest 64-bit number when there are more.
    std::uint64_t size() const { return m_size; }
    std::uint64_t multiplier(std::size_t column) const { return m_multipliers[column]; }
    int last_bin(std::size_t column) const { return static_cast<int>(m_thresholds[column].size()); }
    int non_empty_columns() const;

    /// An input that equals a threshold falls in the bin below it; one that is not a number, in bin 0.
    bins bins_of(const inputs& values) const;

    /// The state number of bins, or the change in it for a change in the bins.
    int state_of(const bins& digits) const;

    /// Calls `visit` with every combination of bins from `first` to `last`, column 0 changing slowest.
    template <typename Visitor>
    static void for_each_between(const bins& first, const bins& last, Visitor visit)
    {
        for (bins current = first;;) {
            visit(current);
            std::size_t column = columns;
            for (; column > 0 && current[column - 1] == last[column - 1]; --column) {
                current[column - 1] = first[column - 1];
            }
            if (column == 0) return;
            ++current[column - 1];
        }
    }

    /// The bins joined by commas.
    static std::string state_key(const bins& digits);

private:
    std::array<std::vector<float>, columns> m_thresholds;
    std::array<std::uint64_t, columns> m_multipliers{};
    std::size_t m_defined_columns = 0;
    std::uint64_t m_size = 1;
};

}  // namespace vemo
