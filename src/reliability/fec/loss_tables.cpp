/*
 * Tabulates the binomial chance that a block loses more packets than its FEC can repair, by
 * summing a temporary table of exact loss counts that the constructor drops again.
 */
#include "reliability/fec/loss_tables.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace vemo {

namespace {

constexpr double loss_rate = 0.02;
constexpr double arrival_rate = 0.98;

}  // namespace

const loss_tables& loss_tables::get()
{
    static const loss_tables tables;
    return tables;
}

loss_tables::loss_tables()
{
    const auto losses = std::make_unique<table>();
    build_loss_table(*losses);
    build_tail_table(*losses);
}

double loss_tables::failure(int media, int fec) const
{
    // The limit on fec also serves gain_of_next(), which asks for fec + 1: at 255 both lookups
    // meet in one entry and the gain is 0.
    return m_tail_table[std::clamp(media, 0, max_packets)][std::clamp(fec, 0, max_packets)];
}

// Entry [n][j] is the binomial probability of exactly j losses among n packets.
void loss_tables::build_loss_table(table& losses)
{
    for (int n = 0; n <= max_packets; ++n) {
        losses[n][0] = n == 0 ? 1 : losses[n - 1][0] * arrival_rate;
        // Each entry comes from the one before it: for n = 2 the row is 0.9604, 0.0392, 0.0004.
        for (int j = 0; j < n; ++j)
            losses[n][j + 1] = (n - j) * loss_rate * losses[n][j] / ((j + 1) * arrival_rate);
    }
}

void loss_tables::build_tail_table(const table& losses)
{
    for (int media = 1; media <= max_packets; ++media) {
        for (int fec = 0; fec <= max_packets; ++fec) {
            // Media alone never exceeds max_packets, so a larger n implies a fec of at least 1,
            // which keeps the index fec - 1 valid.
            const int n = media + fec;
            m_tail_table[media][fec] = n <= max_packets ? std::accumulate(losses[n].begin() + fec + 1,
                                                                          losses[n].begin() + n + 1, 0.0)
                                                        : 1 - losses[media][fec - 1];
        }
    }
}

}  // namespace vemo
