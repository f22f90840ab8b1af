#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/live_counter.h"

namespace vemo {

/// Allocates one buffer per request and limits how many are out at once. Must be owned by a shared_ptr,
/// because each buffer keeps it alive. Usable from any thread.
class dynamic_buffer_pool : public std::enable_shared_from_this<dynamic_buffer_pool> {
public:
    dynamic_buffer_pool(std::uint32_t buffer_size, const std::string& name);
    ~dynamic_buffer_pool();

    /// The limit starts at 0, so every request fails until this is called.
    void set_max_buffers(std::uint32_t count) { m_max_buffers = count; }
    /// An empty handle when the limit is reached.
    buffer_handle get_buffer();

private:
    std::atomic<std::int64_t> m_outstanding{0};
    std::atomic<std::uint32_t> m_max_buffers{0};
    const std::uint32_t m_buffer_size;
    const std::string m_name;
    live_counter<dynamic_buffer_pool> m_live;
};

}  // namespace vemo
