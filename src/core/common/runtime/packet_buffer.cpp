#include "core/common/runtime/packet_buffer.h"

#include "core/common/runtime/live_counter.h"

namespace vemo {
namespace {

struct block_counters {
    objcounter heap_buffers{0};
    objcounter heap_bytes{0};
    objcounter dynamic_pool_buffers{0};

    block_counters()
    {
        register_objcounter("dynamic_buffer_no_pool", heap_buffers);
        register_objcounter("dynamic_buffer_no_pool_bytes", heap_bytes);
        register_objcounter("dynamic_buffer_w_pool", dynamic_pool_buffers);
    }
};

}  // namespace

packet_buffer* packet_buffer::allocate(origin from, std::uint32_t size, std::uint32_t headroom)
{
    auto buffer = std::make_unique<packet_buffer>();
    buffer->m_data = new std::uint8_t[std::size_t{size} + headroom] + headroom;
    buffer->m_capacity = size;
    buffer->m_headroom = headroom;
    buffer->m_origin = from;
    buffer->m_count.store(count_one_handle, std::memory_order_relaxed);
    buffer->count_block(+1);
    return buffer.release();
}

packet_buffer* packet_buffer::wrap(void* data, std::uint32_t size, release_callback on_release, void* user)
{
    auto* buffer = new packet_buffer;
    buffer->m_data = static_cast<std::uint8_t*>(data);
    buffer->m_capacity = size;
    buffer->m_origin = origin::outside;
    buffer->m_on_release = on_release;
    buffer->m_user = user;
    buffer->m_count.store(count_one_handle, std::memory_order_relaxed);
    return buffer;
}

packet_buffer::~packet_buffer()
{
    if (m_origin != origin::heap && m_origin != origin::dynamic_pool) return;
    count_block(-1);
    delete[](m_data - m_headroom);
}

void packet_buffer::count_block(int change) const
{
    static block_counters counters;
    if (m_origin == origin::dynamic_pool) {
        counters.dynamic_pool_buffers += change;
    } else {
        counters.heap_buffers += change;
        counters.heap_bytes += change * (std::int64_t{m_headroom} + m_capacity);
    }
}

void packet_buffer::dispose() noexcept
{
    if (m_origin != origin::pool_chunk) {
        if (m_on_release) m_on_release(m_data, m_capacity, m_user);
        delete this;
        return;
    }
    m_discontinuity = m_mark2 = false;
    // Once the record is free it may be claimed, or the pool's memory freed: nothing of it is read after.
    pooled_memory* const home = m_home;
    if (m_count.exchange(count_free, std::memory_order_acq_rel) & orphaned) home->let_go();
}

void pooled_memory::abandon(std::size_t count)
{
    m_holders.store(static_cast<std::int64_t>(count) + 1, std::memory_order_relaxed);
}

void pooled_memory::abandon(packet_buffer& record)
{
    // A record that is free now is the pool's to give up. One that is out gives the memory up when it
    // comes back, since its last release then finds the mark.
    if (record.m_count.fetch_or(packet_buffer::orphaned, std::memory_order_acq_rel) ==
        packet_buffer::count_free)
        let_go();
}

void pooled_memory::abandon()
{
    let_go();
}

void pooled_memory::let_go()
{
    if (m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace vemo
