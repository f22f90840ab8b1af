#include "sinks/base/ts_accumulator.h"

#include "core/common/protocol/media_header.h"
#include "core/common/protocol/source_header.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {

bool accumulated_data::compressed() const
{
    return (flags & source_header::compressed_bit) != 0;
}

accumulated_data accumulated_data::part(std::size_t offset, std::size_t size) const
{
    // The difference of two 31-bit times, with its sign.
    const std::int64_t span = static_cast<std::int32_t>((end_time - start_time) << 1) / 2;
    const auto time_at = [&](std::size_t position) {
        const std::int64_t ticks = span * static_cast<std::int64_t>(position) / slice.size();
        return static_cast<std::uint32_t>(start_time + ticks) & media_header::timestamp_mask;
    };
    return {fragment(slice, offset, size), time_at(offset), time_at(offset + size), flags};
}

ts_accumulator::ts_accumulator(int byte_limit, int max_delay_ms, callback on_ready)
    : yesk_buffer_ptr_aggregator_impl(byte_limit, max_delay_ms), m_on_ready(std::move(on_ready))
{}

bool ts_accumulator::add(accumulated_data item)
{
    while (!fits(item.slice.size())) {
        const auto room = static_cast<std::size_t>(byte_limit() - accumulated());
        const std::size_t head = item.compressed() ? 0 : room - room % ts_packet_size;
        if (head == 0 && m_pieces.empty()) return false;
        if (head != 0) {
            append(item.part(0, head));
            item = item.part(head, item.slice.size() - head);
        }
        deliver(delivery_status::full);
    }
    append(std::move(item));
    return true;
}

void ts_accumulator::append(accumulated_data item)
{
    const int size = item.slice.size();
    m_pieces.push_back(std::move(item));
    yesk_buffer_ptr_aggregator_impl::add(size);
}

void ts_accumulator::deliver(delivery_status status)
{
    if (!m_pieces.empty()) m_on_ready(m_pieces, status);
    m_pieces.clear();
    yesk_buffer_ptr_aggregator_impl::deliver(status);
}

}  // namespace vemo
