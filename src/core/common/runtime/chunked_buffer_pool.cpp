#include "core/common/runtime/chunked_buffer_pool.h"

#include <algorithm>
#include <array>

#include "core/common/runtime/logger.h"
#include "core/common/runtime/objcounter_registry.h"

namespace vemo {
namespace {

constexpr std::size_t max_name_length = 20;
constexpr std::uint32_t chunks_worth_a_warning = 200;

struct position {
    std::uint32_t chunk = 0;
    std::uint32_t index = 0;

    static position unpack(std::uint64_t packed)
    {
        return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
    }

    std::uint64_t pack() const { return std::uint64_t{chunk} << 32 | index; }

    void advance(std::uint32_t chunks, std::uint32_t chunk_size)
    {
        if (++index < chunk_size) return;
        index = 0;
        if (++chunk >= chunks) chunk = 0;
    }
};

}  // namespace

struct chunked_buffer_pool::storage final : pooled_memory {
    struct chunk {
        std::unique_ptr<std::uint8_t[]> block;
        std::unique_ptr<packet_buffer[]> records;
    };
    std::array<chunk, max_chunks> chunks;
};

chunked_buffer_pool::chunked_buffer_pool(const options& settings)
    : m_options(settings), m_storage(std::make_unique<storage>())
{
    VEMO_LOG(info, general) << "chunked_buffer_pool::chunked_buffer_pool - buffer size="
                            << settings.buffer_size << " chunk size=" << settings.chunk_size
                            << " grow=" << settings.grow << " name=" << settings.name
                            << " single=" << settings.single_threaded << " this=" << this << " objcounter "
                            << m_live.count();
    m_options.name = settings.name.substr(0, max_name_length);
    m_options.chunk_size = std::max(settings.chunk_size, 1u);
    add_chunk();
    objcounter_registry::instance().add_chunked_pool(this);
}

chunked_buffer_pool::~chunked_buffer_pool()
{
    VEMO_LOG(info, general) << "chunked_buffer_pool::~chunked_buffer_pool " << buffer_total()
                            << " name=" << m_options.name << " this=" << this << " objcounter "
                            << m_live.others();
    objcounter_registry::instance().remove_chunked_pool(this);

    // From here on the memory belongs to the buffers that are out, if any.
    storage* const memory = m_storage.release();
    const std::uint32_t chunks = m_chunk_count.load(std::memory_order_acquire);
    memory->abandon(std::size_t{chunks} * m_options.chunk_size);
    for (std::uint32_t chunk = 0; chunk < chunks; ++chunk)
        for (std::uint32_t i = 0; i < m_options.chunk_size; ++i)
            memory->abandon(memory->chunks[chunk].records[i]);
    memory->abandon();
}

buffer_handle chunked_buffer_pool::GetBuffer()
{
    position at = position::unpack(m_cursor.load(std::memory_order_acquire));
    for (;;) {
        const std::uint32_t chunks = m_chunk_count.load(std::memory_order_acquire);
        for (std::uint64_t probes = probe_limit(chunks); probes > 0; --probes) {
            at.advance(chunks, m_options.chunk_size);
            packet_buffer& buffer = m_storage->chunks[at.chunk].records[at.index];
            if (!buffer.try_claim()) continue;
            m_cursor.store(at.pack(), std::memory_order_release);
            buffer.m_length = 0;
            return buffer_handle(&buffer);
        }
        if (!grow_beyond(chunks)) return {};
        at = {chunks - 1, m_options.chunk_size - 1};  // one step before the new chunk
    }
}

std::uint64_t chunked_buffer_pool::probe_limit(std::uint32_t chunks) const
{
    const std::uint64_t total = std::uint64_t{chunks} * m_options.chunk_size;
    // Giving up early only makes sense while growing is the alternative.
    if (!m_options.single_threaded || !m_options.grow || chunks == max_chunks) return total;
    const std::uint64_t base = std::max<std::uint64_t>((m_options.chunk_size + 255) / 256, 8);
    return std::min(base * chunks * chunks, total / 2);
}

bool chunked_buffer_pool::grow_beyond(std::uint32_t chunks)
{
    if (!m_options.grow) {
        VEMO_LOG(error, general) << take_name() << " - out of buffers; this=" << this
                                 << " name=" << m_options.name;
        return false;
    }
    VEMO_LOG_AT(chunks > chunks_worth_a_warning ? log_level::warning : log_level::debug, general)
        << take_name() << " - out of buffers, growing; size=" << buffer_total() << " name=" << m_options.name
        << " this=" << this;

    std::lock_guard lock(m_growth_mutex);
    if (m_chunk_count > chunks) return true;  // another taker was first
    if (chunks == max_chunks) {
        VEMO_LOG(fatal, general) << grow_name() << " - chunks overflow; this=" << this
                                 << " pool=" << m_options.name;
        return false;
    }
    add_chunk();
    return true;
}

void chunked_buffer_pool::add_chunk()
{
    VEMO_LOG(info, general) << grow_name() << " - current size=" << buffer_total() << " allocating "
                            << m_options.chunk_size << " name=" << m_options.name << " this=" << this;

    const std::size_t buffer_size = m_options.buffer_size;
    storage::chunk& chunk = m_storage->chunks[m_chunk_count];
    chunk.block = std::make_unique_for_overwrite<std::uint8_t[]>(m_options.headroom +
                                                                 m_options.chunk_size * buffer_size);
    chunk.records = std::make_unique<packet_buffer[]>(m_options.chunk_size);
    for (std::size_t i = 0; i < m_options.chunk_size; ++i) {
        packet_buffer& record = chunk.records[i];
        record.m_data = chunk.block.get() + m_options.headroom + i * buffer_size;
        record.m_capacity = m_options.buffer_size;
        record.m_home = m_storage.get();
        if (buffer_size > 0) record.m_data[0] = 0;  // takes the page faults now, not while sending
    }
    m_chunk_count.fetch_add(1, std::memory_order_release);
}

const char* chunked_buffer_pool::take_name() const
{
    return single_threaded() ? "chunked_buffer_pool::single_threaded_get_buffer"
                             : "chunked_buffer_pool::GetBuffer";
}

const char* chunked_buffer_pool::grow_name() const
{
    return single_threaded() ? "chunked_buffer_pool::single_threaded_increase_size"
                             : "chunked_buffer_pool::set_size";
}

}  // namespace vemo
