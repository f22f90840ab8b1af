#pragma once

#include <array>

namespace vemo {

/// How likely a FEC block is to be beyond repair when 2 % of all packets are lost, independently.
/// Built on first use and read-only afterwards, so all allocators on all threads share it.
class loss_tables {
public:
    /// The most packets in a block that the table covers.
    static constexpr int max_packets = 255;

    static const loss_tables& get();

    /// The probability that more than `fec` of the `media` + `fec` packets are lost. Where the two together
    /// exceed `max_packets` it is close to 1, so that a further FEC packet never seems to pay.
    double failure(int media, int fec) const;

    /// By how much one more FEC packet lowers that probability.
    double gain_of_next(int media, int fec) const { return failure(media, fec) - failure(media, fec + 1); }

private:
    using table = std::array<std::array<double, max_packets + 1>, max_packets + 1>;

    loss_tables();
    static void build_loss_table(table& losses);
    void build_tail_table(const table& losses);

    table m_tail_table{};
};

}  // namespace vemo
