#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vemo {

/// Gives outside memory back to its owner when the last handle to it goes.
using release_callback = void (*)(void* data, std::uint32_t capacity, void* user);

class packet_buffer;

/// The memory in which a pool keeps its buffers. The pool owns it while it lives. When the pool goes, the
/// buffers that are still out take it over, and the last of them to come back frees it.
class pooled_memory {
public:
    virtual ~pooled_memory() = default;

    /// For the pool as it goes, with each of its `count` buffers in turn, then with none.
    void abandon(std::size_t count);
    void abandon(packet_buffer& record);
    void abandon();

private:
    friend class packet_buffer;

    /// One buffer fewer holds the memory.
    void let_go();

    /// The buffers that are out, and one for the pool while it is going.
    std::atomic<std::int64_t> m_holders{0};
};

/// The reference-counted block of bytes that carries every datagram, media chunk and control message.
/// Made, held and used through buffer_handle. References may be taken and dropped on any thread; the bytes,
/// length and marks belong to whoever is writing the packet.
class packet_buffer {
public:
    packet_buffer() = default;
    packet_buffer(const packet_buffer&) = delete;
    packet_buffer& operator=(const packet_buffer&) = delete;
    ~packet_buffer();

private:
    friend class buffer_handle;
    friend class chunked_buffer_pool;
    friend class dynamic_buffer_pool;
    friend class pooled_memory;

    enum class origin : std::uint8_t { pool_chunk, heap, dynamic_pool, outside };

    // The count is the number of handles plus one. The value between these two therefore means "being
    // released", and a pool cannot claim a buffer that its last user is still cleaning up.
    static constexpr std::int64_t count_free = 0;
    static constexpr std::int64_t count_one_handle = 2;
    /// Added to the count of a pool record whose pool has gone: it cannot be claimed again, and its last
    /// release lets go of the pool's memory.
    static constexpr std::int64_t orphaned = std::int64_t{1} << 62;

    /// A new record with a block of its own, born with the reference that the first handle adopts.
    static packet_buffer* allocate(origin from, std::uint32_t size, std::uint32_t headroom);
    static packet_buffer* wrap(void* data, std::uint32_t size, release_callback on_release, void* user);

    bool try_claim() noexcept
    {
        std::int64_t expected = count_free;
        return m_count.load(std::memory_order_relaxed) == count_free &&
               m_count.compare_exchange_strong(expected, count_one_handle, std::memory_order_acquire);
    }

    void add_reference() noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }

    void release() noexcept
    {
        // Holding the only handle, nobody else can change the count: then there is nothing to subtract.
        if (m_count.load(std::memory_order_acquire) == count_one_handle ||
            (m_count.fetch_sub(1, std::memory_order_acq_rel) & ~orphaned) == count_one_handle)
            dispose();
    }

    void dispose() noexcept;
    void count_block(int change) const;

    std::uint8_t* m_data = nullptr;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_length = 0;
    std::atomic<std::int64_t> m_count{count_free};
    std::uint32_t m_headroom = 0;
    origin m_origin = origin::pool_chunk;
    bool m_discontinuity = false;
    bool m_mark2 = false;
    release_callback m_on_release = nullptr;
    void* m_user = nullptr;
    /// The memory that a pool record lives in.
    pooled_memory* m_home = nullptr;
    /// Keeps a dynamic pool alive while its buffer is out.
    std::shared_ptr<void> m_pool;
};

}  // namespace vemo
