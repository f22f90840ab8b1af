/*
 * Queues transport-stream data in a leaky bucket and passes it to the source at the bucket's pace.
 * put copies the data into a buffer and queues it, run_leaky_bucket lets due packets out, and
 * these come back through on_leaky_bucket_output. One mutex covers the bucket and the stop flag.
 */
#include "interface/tavrel_interface/stream_shaper.h"

#include <algorithm>

#include "core/common/runtime/copy_bytes.h"
#include "interface/tavrel_interface/arguments.h"
#include "ts/source/ts_udp_source_2.h"

namespace vemo {
namespace {

constexpr std::uint32_t buffer_bytes = 1500;

}  // namespace

stream_shaper::stream_shaper(const leaky_bucket::options& settings, std::shared_ptr<ts_udp_source_2> source)
    : m_source(std::move(source)), m_bucket(settings, *this)
{}

vemo_result stream_shaper::put(byte_view data, int stream_index)
{
    buffer_handle buffer = buffer_handle::allocate(buffer_bytes);
    // Leaves room in front of the data for the headers, so the largest accepted size is 1500 bytes
    // less that overhead.
    buffer.set_offset(static_cast<std::int32_t>(m_source->get_header_overhead()));
    if (data.size() > buffer.room())
        return fail_with(VEMO_ERROR, "simple_tavrel::push_ts_data - buffer too big. size=", data.size());
    copy_bytes(data, buffer.data());
    buffer.set_size(data.size());

    std::lock_guard lock(m_send_mutex);
    if (m_stopped) return VEMO_ERROR_NOT_CONNECTED;
    switch (m_bucket.put({std::move(buffer), stream_index})) {
    case leaky_bucket::put_result::taken: return VEMO_OK;
    case leaky_bucket::put_result::flushed: return VEMO_QUEUE_FLUSHED;
    case leaky_bucket::put_result::refused: break;
    }
    return VEMO_QUEUE_FULL;
}

int stream_shaper::run_leaky_bucket()
{
    std::lock_guard lock(m_send_mutex);
    return m_bucket.tick();
}

void stream_shaper::stop()
{
    VEMO_LOG(debug, general) << "simple_tavrel::stop() pre scoped lock";
    std::lock_guard lock(m_send_mutex);
    VEMO_LOG(debug, general) << "simple_tavrel::stop() pre scoped locked";
    // Set under the same lock that put takes, so no packet can enter the bucket after the reset.
    m_stopped = true;
    m_bucket.reset();
    VEMO_LOG(debug, general) << "simple_tavrel::stop() post scoped leaky";
}

// Runs with m_send_mutex already held by the caller. The mutex is not recursive, so nothing called
// from here may come back into put or stop.
void stream_shaper::on_leaky_bucket_output(const shaped_packet& packet)
{
    m_source->send_buffer(packet.data, std::nullopt, packet.stream_index);
}

}  // namespace vemo
