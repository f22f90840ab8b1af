#pragma once

#include "core/common/runtime/fragment.h"
#include "core/common/runtime/yesk_buffer_ptr_aggregator_impl.h"

#include <functional>
#include <vector>

namespace vemo {

/// A piece of payload that waits for its datagram. Times are 31 bits of 90 kHz ticks.
struct accumulated_data {
    fragment slice{};
    std::uint32_t start_time = 0;
    std::uint32_t end_time = 0;
    std::uint8_t flags = 0;  ///< The first byte of the source header that it came with.

    bool compressed() const;
    /// The bytes from `offset` on, with times in proportion.
    accumulated_data part(std::size_t offset, std::size_t size) const;
};

/// Collects pieces of payload up to a byte limit, and splits a piece at a packet boundary to fill it.
/// Owned by a `packet_accumulator`; every call is made under the sink mutex.
class ts_accumulator final : public yesk_buffer_ptr_aggregator_impl {
public:
    using callback = std::function<void(std::span<const accumulated_data>, delivery_status)>;

    ts_accumulator(int byte_limit, int max_delay_ms, callback on_ready);

    /// False for a piece that can neither be split nor fits the limit.
    bool add(accumulated_data item);

private:
    void append(accumulated_data item);
    void deliver(delivery_status status) override;

    const callback m_on_ready;
    std::vector<accumulated_data> m_pieces;
};

}  // namespace vemo
