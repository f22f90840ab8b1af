/*
 * Hands out separately allocated buffers and counts those that are out. get_buffer() refuses at
 * the limit; otherwise it ties the new buffer to the pool by a shared reference and a release
 * callback that lowers the count again. The pool is entered in the process-wide registry from
 * construction to destruction.
 */
#include "core/common/runtime/dynamic_buffer_pool.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/objcounter_registry.h"

namespace vemo {
namespace {

constexpr std::size_t max_name_length = 20;

}  // namespace

dynamic_buffer_pool::dynamic_buffer_pool(std::uint32_t buffer_size, const std::string& name)
    : m_buffer_size(buffer_size), m_name(name.substr(0, max_name_length))
{
    VEMO_LOG(info, general) << "dynamic_buffer_pool::dynamic_buffer_pool  buf size " << buffer_size
                            << " name " << name << " this " << this << " objcounter " << m_live.count();
    objcounter_registry::instance().add_dynamic_pool(this);
}

dynamic_buffer_pool::~dynamic_buffer_pool()
{
    VEMO_LOG(info, general) << "dynamic_buffer_pool::~dynamic_buffer_pool  name " << m_name << " this "
                            << this << " objcounter " << m_live.others();
    objcounter_registry::instance().remove_dynamic_pool(this);
}

buffer_handle dynamic_buffer_pool::get_buffer()
{
    if (const std::int64_t outstanding = m_outstanding; outstanding >= m_max_buffers) {
        VEMO_LOG(error, general) << "dynamic_buffer_pool::get_buffer overflow " << outstanding << " total "
                                 << m_max_buffers;
        return {};
    }
    // Throws when no shared_ptr owns the pool, and does so before a buffer is allocated or
    // counted.
    auto self = shared_from_this();
    packet_buffer* buffer = packet_buffer::allocate(packet_buffer::origin::dynamic_pool, m_buffer_size, 0);
    ++m_outstanding;
    buffer->m_pool = std::move(self);
    buffer->m_user = this;
    // Captures nothing, as a plain function pointer requires; the pool arrives through m_user.
    buffer->m_on_release = [](void*, std::uint32_t, void* pool) {
        --static_cast<dynamic_buffer_pool*>(pool)->m_outstanding;
    };
    return buffer_handle(buffer);
}

}  // namespace vemo
