/*
 * Keeps sliding windows of recent GOP and block sizes. Each mean comes from a running sum, so
 * reading it needs no pass over the samples.
 */
#include "reliability/fec/estimators.h"

#include "core/common/runtime/logger.h"

namespace vemo {

namespace {

constexpr size_t gop_window = 16;
constexpr size_t block_window = 128;

}  // namespace

estimators::estimators() : m_gop_sizes(gop_window)
{
    VEMO_LOG(debug, general) << "estimators::estimators()";
    m_gops.samples.set_capacity(gop_window);

    // Until blocks have been seen, their mean is taken to be 3.5 packets.
    m_blocks.samples.assign(block_window, 2, 4);
    m_blocks.sum = 7;
}

estimators::~estimators()
{
    VEMO_LOG(debug, general) << "estimators::~estimators()";
}

void estimators::add_gop(int packets)
{
    m_gops.add(packets);
    m_gop_sizes.add(packets);
}

void estimators::mean_window::add(int sample)
{
    // push_back on a full circular buffer overwrites the oldest sample, so its value has to leave
    // the sum first.
    if (samples.full()) sum -= samples.front();
    samples.push_back(sample);
    sum += sample;
}

float estimators::mean_window::mean() const
{
    return samples.empty() ? 0 : static_cast<float>(sum) / static_cast<float>(samples.size());
}

}  // namespace vemo
