#pragma once

#include "core/common/runtime/percentile_window.h"

#include <cstdint>

namespace vemo {

/// The sizes of a stream's recent GOPs and FEC blocks, in packets, from which the allocator foresees the rest
/// of the current GOP. Owned by the allocator; takes no lock.
class estimators {
public:
    estimators();
    ~estimators();

    void add_gop(int packets);
    void add_block(int packets) { m_blocks.add(packets); }

    size_t gop_count() const { return m_gops.samples.size(); }
    int smallest_gop() const { return m_gop_sizes.percentile(100); }
    int largest_gop() const { return m_gop_sizes.percentile(0); }
    float mean_gop() const { return m_gops.mean(); }
    float mean_block() const { return m_blocks.mean(); }

private:
    struct mean_window {
        boost::circular_buffer<int> samples;
        int64_t sum = 0;

        void add(int sample);
        float mean() const;
    };

    percentile_window m_gop_sizes;
    mean_window m_gops;
    mean_window m_blocks;
};

}  // namespace vemo
