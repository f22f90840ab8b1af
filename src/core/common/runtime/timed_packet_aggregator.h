#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/yesk_buffer_ptr_aggregator_impl.h"

namespace vemo {

class aggregated_buffer_listener {
public:
    virtual ~aggregated_buffer_listener() = default;
    /// Called under the aggregator's mutex. The listener may copy the handle or move from it.
    virtual void on_ready_buffer(buffer_handle& buffer, delivery_status status) = 0;
};

/// Copies whole units, such as transport-stream packets, into buffers of a target size, and hands each
/// buffer on when it is full or has waited long enough. Must be owned by a shared_ptr. Usable from any
/// thread; the listener must not call back into it.
class timed_packet_aggregator : public std::enable_shared_from_this<timed_packet_aggregator> {
public:
    struct options {
        /// The size of an output buffer, header room included.
        std::uint32_t target_size = 1500;
        /// Left free at the front of every output buffer.
        std::uint32_t header_room = 0;
        /// Whether one input may be spread over two buffers.
        bool split = false;
    };

    timed_packet_aggregator(std::weak_ptr<aggregated_buffer_listener> listener, const options& settings);

    /// Ignored unless positive.
    void set_unit_size(int bytes);
    /// How long a buffer may wait to be filled; without a positive time, for ever.
    void set_timeout(io_context& io, std::chrono::milliseconds timeout);

    /// False when the listener is gone, or when the input is not whole units. An input that no buffer could
    /// hold is split whatever the options say.
    bool put(const buffer_handle& input);
    void flush();

private:
    std::size_t payload_capacity() const;
    void start_buffer();
    bool deliver(delivery_status status);
    void on_timeout(std::uint64_t buffer_number);

    const std::weak_ptr<aggregated_buffer_listener> m_listener;
    const options m_options;

    std::mutex m_mutex;
    std::size_t m_unit_size = 1;
    buffer_handle m_buffer;
    /// Tells a time-out of the current buffer from one that fired just as its own buffer was delivered.
    std::uint64_t m_buffer_number = 0;
    std::optional<timer> m_timer;
    std::chrono::milliseconds m_timeout{0};
};

}  // namespace vemo
