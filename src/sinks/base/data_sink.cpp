#include "sinks/base/data_sink.h"

#include "core/common/protocol/event_flag_listener.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

namespace vemo {

namespace {
constexpr auto event_flag_hold = 5s;
}

data_sink::data_sink(identity who)
    : event_flags(event_flag_hold),
      m_id(std::move(who.id)),
      m_name(who.stream),
      m_stream_key(who.stream_key),
      m_start_time_ms(now_ms()),
      m_listener(std::move(who.listener)),
      m_stream(std::move(who.stream))
{
    VEMO_LOG(debug, general) << "data_sink::data_sink - this=" << this << " objs=" << m_live.count();
}

data_sink::~data_sink()
{
    VEMO_LOG(debug, general) << "data_sink::~data_sink - this=" << this;
}

bool data_sink::stop()
{
    set_listener(nullptr);
    return true;
}

void data_sink::set_listener(std::shared_ptr<sink_event_listener> listener)
{
    // The former listener goes with the argument, after the lock: its destructor may call this sink.
    const std::lock_guard lock(m_info_mutex);
    m_listener.swap(listener);
}

std::shared_ptr<sink_event_listener> data_sink::listener() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_listener;
}

void data_sink::set_status(status_code status, std::string detail)
{
    const std::lock_guard lock(m_info_mutex);
    m_status = status;
    m_extended_error = std::move(detail);
}

std::string data_sink::extended_error_text() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_extended_error;
}

void data_sink::set_source_buffers_impl(source_pools pools)
{
    const std::lock_guard lock(m_info_mutex);
    const auto& [buffers, raw, extra] = m_source_pools;
    VEMO_LOG(info, general) << "data_sink::set_source_buffers_impl id=" << m_id << " m_source_buffers"
                            << buffers.get() << " m_source_raw_buffers" << raw.get()
                            << " m_source_extra_buffers" << extra.get()
                            << " size=" << (extra ? extra->buffer_size() : 0);
    std::swap(m_source_pools, pools);
}

void data_sink::set_byte_counters(const byte_counters& counters)
{
    const std::lock_guard lock(m_info_mutex);
    m_byte_counters = counters;
}

byte_counters data_sink::get_byte_counters() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_byte_counters;
}

bool data_sink::set_stream_text(const std::string& stream)
{
    const std::lock_guard lock(m_info_mutex);
    m_stream = stream;
    return true;
}

std::string data_sink::get_stream() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_stream;
}

void data_sink::set_label(const std::string& label)
{
    const std::lock_guard lock(m_info_mutex);
    m_label = label;
}

std::string data_sink::get_label() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_label;
}

void data_sink::set_connected_text(const id_text& text)
{
    const std::lock_guard lock(m_info_mutex);
    m_connected_text = text;
}

id_text data_sink::connected_text() const
{
    const std::lock_guard lock(m_info_mutex);
    return m_connected_text;
}

std::string data_sink::get_connected_text() const
{
    return before_last_dot(m_id);
}

std::string data_sink::before_last_dot(std::string_view text)
{
    return std::string(text.substr(0, text.rfind('.')));
}

std::int64_t data_sink::get_uptime_seconds() const
{
    return nearest_second(now_ms() - m_start_time_ms);
}

void data_sink::on_set(unsigned flag)
{
    if (auto* observer = m_flag_listener.load()) observer->on_sink_flag_set(shared_from_this(), flag);
}

void data_sink::on_clear(unsigned flag)
{
    if (auto* observer = m_flag_listener.load()) observer->on_sink_flag_cleared(shared_from_this(), flag);
}

}  // namespace vemo
