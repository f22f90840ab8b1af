#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/live_counter.h"

namespace vemo {

/// Equal-size packet buffers, allocated a chunk at a time and reused for ever. Taking a buffer neither locks
/// nor allocates unless the pool has to grow, and a buffer returns by itself when its last handle goes.
/// Usable from any thread. The pool may be destroyed while buffers are out: its memory stays until the last
/// one is back.
class chunked_buffer_pool {
public:
    static constexpr std::uint32_t max_chunks = 255;

    struct options {
        std::uint32_t buffer_size = 1500;
        /// Buffers per chunk.
        std::uint32_t chunk_size = 128;
        bool grow = true;
        std::string name;
        /// Spare bytes in front of each chunk's first buffer.
        std::uint32_t headroom = 0;
        /// Tuned for one taker in a hurry: prefers growing to searching a mostly busy pool.
        bool single_threaded = false;
    };

    explicit chunked_buffer_pool(const options& settings);
    ~chunked_buffer_pool();

    /// A buffer of length 0 at offset 0, or an empty handle when the pool is exhausted.
    buffer_handle GetBuffer();
    /// The same: how a pool searches is settled when it is made, not by who asks.
    buffer_handle single_threaded_get_buffer() { return GetBuffer(); }

    bool single_threaded() const { return m_options.single_threaded; }
    std::uint32_t buffer_size() const { return m_options.buffer_size; }
    /// The buffers in all chunks, free or not.
    std::int64_t buffer_total() const { return std::int64_t{m_chunk_count} * m_options.chunk_size; }

private:
    struct storage;

    std::uint64_t probe_limit(std::uint32_t chunks) const;
    /// Makes sure that the pool has more than `chunks` chunks, if it may.
    bool grow_beyond(std::uint32_t chunks);
    void add_chunk();
    const char* take_name() const;
    const char* grow_name() const;

    options m_options;
    std::unique_ptr<storage> m_storage;
    std::mutex m_growth_mutex;
    std::atomic<std::uint32_t> m_chunk_count{0};
    /// Where the last buffer was taken. Only a hint: takers may overwrite each other's.
    std::atomic<std::uint64_t> m_cursor{0};
    live_counter<chunked_buffer_pool> m_live;
};

}  // namespace vemo
