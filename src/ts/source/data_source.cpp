/*
 * Carries packets from a derived source to its consumer and keeps the counts, state and listeners
 * that other threads read meanwhile. The derived source makes a pool, fills buffers from it and
 * passes them to deliver_data, which drops what is due too far ahead, counts the bytes and calls
 * the consumer. SCTE-35 injection and PMT rewriting go on to the injector, which exists only if
 * the constructor was asked for it. Single values are atomics, while the label, the PID map
 * provider and its error text share one mutex.
 */
#include "ts/source/data_source.h"

#include <algorithm>

#include "core/common/runtime/logger.h"
#include "ts/source/scte35_injector.h"

namespace vemo {
namespace {

// Stands in when the stream announces no bitrate: 100,000,000 / 6000 gives chunks of 16,666
// buffers.
constexpr std::uint64_t default_pool_bitrate = 100'000'000;
constexpr std::uint64_t min_pool_bitrate = 1'000'000;
/// Makes a chunk hold two seconds of the stream.
constexpr std::uint64_t bitrate_per_pool_buffer = 6000;

constexpr std::int64_t max_send_delay_ticks = 120 * 90'000;
constexpr std::uint32_t max_counted_size = 65535;

// Incremented before use, so the first source gets 1; being atomic, it gives sources made on
// different threads different numbers.
std::atomic<std::int32_t> last_source_number{0};

}  // namespace

// Members are built in declaration order, so m_id and m_status already have their values when the
// injector is given them. Uptime counts from here until mark_started moves the start.
data_source::data_source(source_consumer* consumer, std::string id, bool pmt_fixing)
    : m_id(std::move(id)),
      m_injector(pmt_fixing ? std::make_unique<scte35_injector>(m_id, m_status) : nullptr),
      m_consumer(consumer),
      m_source_number(++last_source_number),
      m_start_ms(now_ms())
{
    VEMO_LOG(debug, general) << "data_source::data_source - this=" << this << " active=" << m_live.count();
}

// Defined here because the unique_ptr needs the complete scte35_injector to delete it, and the
// header only declares that class.
data_source::~data_source()
{
    VEMO_LOG(debug, general) << "data_source::~data_source - this=" << this;
}

bool data_source::reset_stats()
{
    m_dropped_count = 0;
    return false;
}

std::string data_source::get_source_label() const
{
    // The label is returned as a copy made under the lock; a reference could be read while another
    // thread replaces the string.
    const std::lock_guard lock(m_details_mutex);
    return m_label;
}

void data_source::set_source_label(std::string label)
{
    const std::lock_guard lock(m_details_mutex);
    m_label = std::move(label);
}

void data_source::mark_started()
{
    // The start time is set before the state, so a thread that sees running also gets the uptime
    // of this start.
    m_start_ms = now_ms();
    m_state = source_state::running;
}

std::uint32_t data_source::get_uptime_seconds() const
{
    // Adding 500 rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    return static_cast<std::uint32_t>((now_ms() - m_start_ms + 500) / 1000);
}

void data_source::init_buffer_pool(bool single_threaded)
{
    m_buffers = make_pool("data_source::init_buffer_pool ", m_id, single_threaded);
}

void data_source::init_raw_buffer_pool(bool single_threaded)
{
    m_raw_buffers = make_pool("data_source::init_raw_buffer_pool ", m_id + "_raw", single_threaded);
}

std::shared_ptr<chunked_buffer_pool> data_source::make_pool(const char* caller, std::string name,
                                                            bool single_threaded) const
{
    // An announced 0 counts as unknown and gets the default, not the minimum. An announced 300,000
    // is raised to 1,000,000, for chunks of 166 buffers; 12,000,000 gives 2000.
    const std::uint64_t announced = m_stream_info ? m_stream_info->params.max_bitrate : 0;
    const std::uint64_t bitrate =
        announced == 0 ? default_pool_bitrate : std::max(announced, min_pool_bitrate);
    VEMO_LOG(info, general) << caller << buffer_size << " bitrate " << bitrate << " single threaded "
                            << std::boolalpha << single_threaded << " info max br " << announced;

    return std::make_shared<chunked_buffer_pool>(chunked_buffer_pool::options{
        .buffer_size = buffer_size,
        .chunk_size = static_cast<std::uint32_t>(bitrate / bitrate_per_pool_buffer),
        .grow = true,
        .name = std::move(name),
        .single_threaded = single_threaded});
}

buffer_handle data_source::take_buffer(const std::shared_ptr<chunked_buffer_pool>& pool)
{
    return pool ? pool->GetBuffer() : buffer_handle::allocate(buffer_size);
}

bool data_source::deliver_data(const buffer_handle& packet, const buffer_handle& extra,
                               const source_packet_info& info)
{
    // Checked first, so that a dropped packet adds nothing to the byte count.
    if (is_far_in_the_future(info)) {
        ++m_dropped_count;
        return true;
    }
    // When there is an extra buffer, its size is counted instead of the packet's, not on top of
    // it.
    const buffer_handle& counted = extra ? extra : packet;
    count_bytes(counted ? counted.size() : 0);

    // The atomic is read once, so the null test and the call use the same pointer even if
    // set_consumer runs in between.
    source_consumer* consumer = m_consumer;
    return !consumer || consumer->put_packet(packet, extra, info);
}

bool data_source::is_far_in_the_future(const source_packet_info& info) const
{
    // A packet with neither time set is never dropped here.
    if (!info.send_time && !info.max_send_time) return false;

    const std::int64_t now = now_90khz();
    // The limit is now plus 10,800,000 ticks, and a time exactly on it still passes. Either time
    // beyond it drops the packet.
    const auto too_late = [&](const std::optional<std::uint64_t>& time, const char* name) {
        if (!time || *time <= static_cast<std::uint64_t>(now + max_send_delay_ticks)) return false;
        VEMO_LOG(error, general) << "data_source::deliver_data - packet way in the future; id=" << m_id
                                 << " now=" << now << name << *time;
        return true;
    };
    return too_late(info.send_time, " increasing_90khz_time_to_send=") ||
           too_late(info.max_send_time, " max_90khz_time_to_send=");
}

void data_source::count_bytes(std::uint32_t size)
{
    // Deliveries come from one thread at a time, so the count needs no locked addition; readers see it whole.
    if (size <= max_counted_size)
        m_byte_count.store(m_byte_count.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
}

bool data_source::inject_packet(byte_view packet)
{
    return m_injector && m_injector->queue_packet(packet);
}

bool data_source::fix_pmt_in_buffer(buffer_handle& buffer)
{
    if (!m_injector || !buffer) return false;
    m_injector->fix_pmt(buffer);
    return true;
}

bool data_source::has_injected_packets() const
{
    return m_injector && m_injector->has_packets();
}

std::size_t data_source::take_injected_packets(byte_span room)
{
    return m_injector ? m_injector->take_packets(room) : 0;
}

void data_source::on_set(unsigned flag)
{
    // Calls the flag listener before the consumer. shared_from_this throws unless a shared pointer
    // owns the source, so flags must not change during construction once either is set.
    if (event_flag_listener* listener = m_flag_listener)
        listener->on_source_flag_set(shared_from_this(), flag);
    if (source_consumer* consumer = m_consumer)
        consumer->on_source_flag_changed(shared_from_this(), flag, true);
}

void data_source::on_clear(unsigned flag)
{
    if (event_flag_listener* listener = m_flag_listener)
        listener->on_source_flag_cleared(shared_from_this(), flag);
    if (source_consumer* consumer = m_consumer)
        consumer->on_source_flag_changed(shared_from_this(), flag, false);
}

void data_source::set_pid_map_provider(std::shared_ptr<pid_map_provider> provider)
{
    // Done before locking, so the provider is free to report an error at once through
    // set_pid_map_error, which takes the same mutex.
    if (provider) provider->set_error_receiver(this);
    const std::lock_guard lock(m_details_mutex);
    // After the swap the parameter holds the old provider, which is let go only once the lock is
    // released.
    m_pid_map_provider.swap(provider);
}

std::int32_t data_source::get_pid_map(pid_mapping& mapping) const
{
    mapping.clear();
    std::unique_lock lock(m_details_mutex);
    // The copy keeps the provider alive if another thread replaces it during the call. The call
    // runs unlocked, since the provider may report through set_pid_map_error and the mutex is not
    // recursive.
    const auto provider = m_pid_map_provider;
    lock.unlock();
    return provider ? provider->get_pid_map(mapping) : 0;
}

void data_source::set_pid_map_error(pid_map_error error, std::int32_t source_pid, std::int32_t target_pid)
{
    const std::string text = pid_map_error_text(error, source_pid, target_pid);
    {
        const std::lock_guard lock(m_details_mutex);
        m_pid_map_error = text;
    }
    // The none value replaces the stored text but leaves the status alone and tells no listener.
    if (error == pid_map_error::none) return;

    m_status = status_code::bad_pid_mapping_configuration;
    if (event_flag_listener* listener = m_flag_listener) listener->on_source_error(shared_from_this(), text);
}

std::string data_source::get_pid_map_error() const
{
    const std::lock_guard lock(m_details_mutex);
    return m_pid_map_error;
}

}  // namespace vemo
