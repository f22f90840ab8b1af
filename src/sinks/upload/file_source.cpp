#include "sinks/upload/file_source.h"

#include "core/common/runtime/dynamic_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "sinks/upload/file_packet.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace vemo {

namespace {

constexpr int max_packets_per_round = 50;
constexpr std::uint64_t max_packets_per_second = 0x100000;
constexpr std::int64_t end_marker_interval_ms = 1000;
constexpr std::uint32_t timestamp_mask = 0x7FFF'FFFF;
constexpr std::uint32_t no_last_sequence = std::numeric_limits<std::uint32_t>::max();

/// Never fewer than two: one for the held packet and one for a resend.
std::uint32_t pool_size_for(std::uint64_t bitrate)
{
    return static_cast<std::uint32_t>((bitrate + 1'500'000) / 3'000'000 + 2);
}

std::uint64_t last_sequence(std::uint64_t length, std::uint32_t payload_size)
{
    return length == 0 ? 0 : (length - 1) / payload_size;
}

std::uint32_t data_size_of(const buffer_handle& packet)
{
    return packet.size() - file_packet::data_offset;
}

std::uint32_t timestamp_now()
{
    return static_cast<std::uint32_t>(now_90khz()) & timestamp_mask;
}

/// A file under /proc holds data and says that its size is 0. It would arrive as an empty file. (A device, a
/// directory or a pipe is no regular file, and is refused before this.)
bool has_true_size(vemo_file& file)
{
    if (const std::int64_t size = file.size(); size != 0) return size > 0;
    std::uint8_t first[1];
    const bool has_data = file.seek(0, seek_origin::begin) && file.read(first) != 0;
    // A growing file may have got its first bytes just now.
    return !has_data || file.size() > 0;
}

/// A pipe cannot be read twice, and opening one waits for a writer.
bool is_pipe(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::is_fifo(path, ignored);
}

}  // namespace

file_source::file_source(source_consumer& consumer, file_source_listener& listener, const file_input& input)
    : data_source(&consumer, input.name),
      m_listener(listener),
      m_pool(std::make_shared<dynamic_buffer_pool>(file_packet::buffer_size, "file_" + input.name))
{
    VEMO_LOG(debug, general) << "file_source::file_source()";
    if (!open(input)) {
        m_status = status_code::no_source;
        m_file_status = file_status::unusable;
        return;
    }
    if (input.growing && !std::holds_alternative<byte_view>(input.content)) {
        m_size = unknown_size;
        return;
    }
    m_size = m_file.size();
    m_end_offset = m_size;
    VEMO_LOG(debug, general) << "file_source::file_source - file size detected: " << m_size;
}

file_source::~file_source()
{
    VEMO_LOG(debug, general) << "file_source::~file_source()";
}

bool file_source::open(const file_input& input)
{
    if (const auto* block = std::get_if<byte_view>(&input.content)) return m_file.set_memory(*block);

    if (const auto* stream = std::get_if<std::FILE*>(&input.content)) {
        m_file.attach(*stream);
        // What the host has written may still be in the stream's buffer, where the size does not count it.
        if (m_file.flush() && m_file.is_regular() && has_true_size(m_file)) return true;
        VEMO_LOG(error, general) << "file_source::file_source - failed to open file, bad descriptor: "
                                 << input.name;
        return false;
    }

    if (!is_pipe(input.name) && m_file.open(input.name, vemo_file::mode::read) && m_file.is_regular() &&
        has_true_size(m_file))
        return true;
    VEMO_LOG(error, general) << "file_source::start - failed to open file: " << input.name;
    return false;
}

file_source::file_status file_source::start(const start_options& options)
{
    if (!suits_file(options)) return m_file_status = file_status::out_of_range;
    if (!seek_to(options.start_offset)) {
        VEMO_LOG(error, general) << "file_source::start - seek to " << options.start_offset << " failed; "
                                 << get_id();
        m_status = status_code::local_file_error;
        return m_file_status = file_status::seek_failed;
    }
    m_payload_size = options.payload_size;
    m_start_offset = m_position = m_given_offset = options.start_offset;
    if (options.length) m_end_offset = m_start_offset + *options.length;

    const std::uint64_t packet_rate = (options.max_bitrate / 8 + m_payload_size / 2) / m_payload_size;
    m_max_packet_rate = static_cast<std::uint32_t>(std::min(packet_rate, max_packets_per_second));
    m_max_bitrate = options.max_bitrate;
    if (packet_rate > max_packets_per_second) {
        VEMO_LOG(warning, general) << "file_source::start - max packet rate too high " << packet_rate
                                   << " reducing bitrate.";
        m_max_bitrate = max_packets_per_second * m_payload_size * 8;
    }
    VEMO_LOG(info, general) << "file_source::start - ok - " << get_id() << " last sequence="
                            << (m_end_offset ? last_sequence(*m_end_offset - m_start_offset, m_payload_size)
                                             : no_last_sequence);

    m_pool->set_max_buffers(pool_size_for(m_max_bitrate));
    set_target_bitrate(options.target_bitrate);
    m_status = status_code::none;
    mark_started();
    return m_file_status = file_status::ok;
}

bool file_source::suits_file(const start_options& options) const
{
    if (options.payload_size == 0 || options.payload_size > file_packet::max_payload_size ||
        options.max_bitrate == 0) {
        VEMO_LOG(error, general) << "file_source::start - unusable terms; " << get_id()
                                 << " payload_size=" << options.payload_size
                                 << " max_bitrate=" << options.max_bitrate;
        return false;
    }
    if (m_size == unknown_size && !options.length) return true;

    if (m_size != unknown_size && options.start_offset <= static_cast<std::uint64_t>(m_size)) {
        const std::uint64_t rest = static_cast<std::uint64_t>(m_size) - options.start_offset;
        const std::uint64_t length = options.length.value_or(rest);
        if (length <= rest && last_sequence(length, options.payload_size) < no_last_sequence) return true;
    }
    VEMO_LOG(error, general) << "file_source::start - size check failed; " << get_id() << " size=" << m_size;
    return false;
}

bool file_source::stop()
{
    m_stopped = true;
    return true;
}

bool file_source::pause()
{
    m_paused = true;
    return true;
}

bool file_source::resume()
{
    if (std::exchange(m_paused, false))
        m_pacer.restart();
    else
        VEMO_LOG(debug, general) << "file_source::resume - not paused";
    return true;
}

bool file_source::set_target_bitrate(std::uint64_t bits_per_second)
{
    m_pacer.set_bitrate(std::min(bits_per_second, m_max_bitrate));
    return true;
}

bool file_source::command(std::int32_t code)
{
    if (code != finalize_command) return false;
    // A size that the server has been told does not change any more.
    if (m_size == unknown_size) finalize();
    return true;
}

void file_source::finalize()
{
    const std::int64_t size = m_file.size();
    if (size < 0 || static_cast<std::uint64_t>(size) < std::max(read_offset(), m_given_offset)) {
        VEMO_LOG(error, general) << "file_source::command - the file is shorter than what was sent; "
                                 << get_id() << " size=" << size;
        return fail(file_status::read_failed);
    }
    m_size = size;
    m_end_offset = size;
}

void file_source::fail(file_status reason)
{
    m_file_status = reason;
    m_status = status_code::local_file_error;
    m_state = source_state::stopped;
    m_listener.on_source_failed(std::static_pointer_cast<file_source>(shared_from_this()));
}

// New data.

int file_source::work()
{
    if (!is_running() || m_paused) return 0;

    const int count = send_new_packets();
    if (!is_running() || m_held) return count;
    if (is_done()) send_end_marker_if_due();
    if (count == 0) deliver_data({}, {}, {.sequence = 0, .timestamp = timestamp_now()});
    return count;
}

int file_source::send_new_packets()
{
    int count = 0;
    while (count < max_packets_per_round && is_running()) {
        if (!m_held && (is_done() || !m_pacer.has_budget() || !read_next_packet())) break;
        if (!send_held_packet()) break;
        ++count;
    }
    return count;
}

bool file_source::read_next_packet()
{
    buffer_handle packet = make_packet(m_next_sequence);
    if (!packet) {
        m_pacer.restart();
        return false;
    }
    if (read_data(packet)) {
        m_waiting_for_growth = false;
        m_held = std::move(packet);
        return true;
    }

    const int error = m_file.eof() ? ENODATA : errno;
    if (m_end_offset || !m_file.eof() || !wait_for_growth()) {
        VEMO_LOG(error, general) << "file_source::work file read error. errno=" << error;
        fail(file_status::read_failed);
    }
    return false;
}

// Only the last packet may be short, so what there is of this one is read again when the rest has come.
bool file_source::wait_for_growth()
{
    if (!std::exchange(m_waiting_for_growth, true)) {
        VEMO_LOG(warning, general) << "file_source::work bytes_read=" << m_file.tell() - position()
                                   << " EOF and growing file. seek to last known offset" << m_position;
    }
    const bool has_shrunk = m_position > m_start_offset && m_file.size() < position();
    return !has_shrunk && seek_to(m_position);
}

bool file_source::send_held_packet()
{
    if (!deliver(m_held)) {
        // The time spent waiting for the sink must not be made up for in a burst.
        m_pacer.restart();
        return false;
    }
    m_pacer.count(m_held.size());
    m_position += data_size_of(m_held);
    m_given_offset = std::max(m_given_offset, m_position);
    m_held.reset();
    return true;
}

void file_source::send_end_marker_if_due()
{
    const std::int64_t now = now_ms();
    if (m_last_marker_ms && now - *m_last_marker_ms <= end_marker_interval_ms) return;
    if (const buffer_handle marker = make_packet(m_next_sequence); marker && deliver(marker))
        m_last_marker_ms = now;
}

bool file_source::deliver(const buffer_handle& packet)
{
    // Written only now, because a held packet becomes the last one if the file is finalized right behind it.
    file_packet::write_word(packet.data() + packet_header_size, is_last(m_next_sequence));
    const source_packet_info info{.sequence = static_cast<std::int32_t>(m_next_sequence),
                                  .timestamp = timestamp_now()};
    if (!deliver_data(packet, {}, info)) return false;
    ++m_next_sequence;
    return true;
}

// Resends.

late_data file_source::give_late_data(std::uint32_t sequence)
{
    buffer_handle packet = is_running() ? make_packet(sequence) : buffer_handle{};
    if (!packet || (data_size_of(packet) != 0 && !read_again(packet, sequence))) return {};

    file_packet::write_word(packet.data() + packet_header_size, is_last(sequence));
    if (offset_of(sequence) == m_given_offset) m_given_offset += data_size_of(packet);
    return {.ok = true, .packet = std::move(packet)};
}

bool file_source::read_again(const buffer_handle& packet, std::uint32_t sequence)
{
    const bool found = seek_to(offset_of(sequence));
    const bool complete = found && read_data(packet);
    const int error = found && m_file.eof() ? ENODATA : errno;

    if (!seek_to(read_offset())) {
        VEMO_LOG(error, general) << "file_source::give_late_data error restoring. errno=" << errno;
        fail(file_status::seek_failed);
        return false;
    }
    // The server may ask for what a growing file does not hold yet. Any other hole could never be filled.
    if (!complete && (m_end_offset || sequence < m_next_sequence)) {
        VEMO_LOG(error, general) << "file_source::give_late_data error reading. errno=" << error;
        fail(found ? file_status::read_failed : file_status::seek_failed);
    }
    return complete;
}

// Packets and their places in the file.

buffer_handle file_source::make_packet(std::uint32_t sequence) const
{
    buffer_handle packet = m_pool->get_buffer();
    if (!packet) return {};

    std::uint64_t size = m_payload_size;
    if (m_end_offset) size = std::min(size, *m_end_offset - std::min(offset_of(sequence), *m_end_offset));
    packet.set_size(file_packet::data_offset + size);
    std::fill_n(packet.data(), file_packet::data_offset, 0);
    return packet;
}

bool file_source::read_data(const buffer_handle& packet)
{
    return m_file.read(packet.bytes().subspan(file_packet::data_offset)) == data_size_of(packet);
}

bool file_source::seek_to(std::uint64_t offset)
{
    return m_file.seek(static_cast<std::int64_t>(offset), seek_origin::begin);
}

std::uint64_t file_source::offset_of(std::uint32_t sequence) const
{
    return m_start_offset + std::uint64_t{sequence} * m_payload_size;
}

std::uint64_t file_source::read_offset() const
{
    return m_position + (m_held ? data_size_of(m_held) : 0);
}

bool file_source::is_last(std::uint32_t sequence) const
{
    return m_end_offset && offset_of(sequence) + m_payload_size >= *m_end_offset;
}

}  // namespace vemo
