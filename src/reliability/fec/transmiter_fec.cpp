#include "reliability/fec/transmiter_fec.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "reliability/fec/fec_header_format.h"
#include "reliability/fec/fec_packets_allocator.h"

namespace vemo {

namespace {

constexpr int shortest_block_ms = 5;

/// Puts the coded parts, which follow the header and the coded length, on a 16-byte boundary.
constexpr int fec_packet_offset = 2;

frame_info frame_info_of(const buffer_handle& header, const buffer_handle& payload)
{
    if (header && header.size() > packet_header_size)
        return frame_info::decode(header.data()[packet_header_size]);
    const size_t offset = header ? 0 : packet_header_size;
    return offset < payload.size() ? frame_info::decode(payload.data()[offset]) : frame_info{};
}

}  // namespace

transmiter_fec::transmiter_fec(const options& options)
    : m_options(options),
      m_code(erasure_code::make(options.type)),
      m_block_close_time(now_ms()),
      m_stats_time(m_block_close_time)
{
    set_overhead(options.overhead, options.min_latency_ms);
    VEMO_LOG(info, fec) << "transmiter_fec::transmiter_fec - overhead=" << m_options.overhead
                        << " source_max_packetrate=" << options.source_max_packet_rate
                        << " constant_absolute_bitrate=" << options.constant_absolute_bitrate
                        << " naive=" << options.naive << " min_latency=" << m_options.min_latency_ms
                        << " type=" << options.type << " objcount=" << m_live.count();
    if (!m_code) {
        VEMO_LOG(error, general) << "transmiter_fec::transmiter_fec - unknown fec type: " << options.type;
        return;
    }

    if (options.high)
        m_header_format = std::make_unique<fec_header_format_20bit>();
    else
        m_header_format = std::make_unique<fec_header_format_16bit>();
    if (options.constant_absolute_bitrate == 0) {
        m_allocator = std::make_unique<fec_packets_allocator>(
            m_options.overhead, options.source_max_packet_rate, erasure_code::max_fec_packets);
    }
}

transmiter_fec::~transmiter_fec()
{
    VEMO_LOG(info, fec) << "transmiter_fec::~transmiter_fec objcount=" << m_live.others();
}

void transmiter_fec::set_source_bitrate(uint32_t bitrate, uint32_t max_latency_ms)
{
    m_options.max_latency_ms = max_latency_ms;
    m_payload_bound = static_cast<size_t>(int64_t{m_options.min_latency_ms} * bitrate /
                                          (fec_packets_allocator::payload_size * 8000));
}

void transmiter_fec::set_overhead(int overhead, int min_latency_ms)
{
    m_options.overhead = std::max(overhead, 0);
    m_may_code = m_may_code || m_options.overhead != 0;
    m_options.min_latency_ms = std::max(min_latency_ms, shortest_block_ms);
    if (m_allocator) m_allocator->set_overhead(m_options.overhead);
}

transmiter_fec::step transmiter_fec::time(const buffer_handle& header, const buffer_handle& payload,
                                          size_t max_due)
{
    const int64_t now = now_ms();
    release_due_packets(now, max_due);

    frame_info frame = frame_info_of(header, payload);
    if (m_options.naive) frame.kind = frame_info::unmarked;
    if (frame.starts_gop() || is_block_full(now - m_block_close_time)) {
        if (m_block_frame) close_block(now);
        open_block(frame);
    }
    // A transmitter that has never had an overhead only has to count its blocks' packets, not hold them for
    // coding. A block that began so cannot be coded at its close; every later block keeps its packets, so
    // that an overhead that comes back within a block still gives it its FEC packets.
    if (m_block_frame) m_agg_buffer.add(header, payload, m_may_code);
    return {m_block_number, m_ready};
}

transmiter_fec::due_packets transmiter_fec::take_due_fec_packets(size_t max_due)
{
    release_due_packets(now_ms(), max_due);
    return m_ready;
}

fec_stats transmiter_fec::get_stats()
{
    const int64_t now = now_ms();
    if (now <= m_stats_time) return m_stats;

    const auto elapsed_ms = static_cast<uint64_t>(now - m_stats_time);
    m_stats.packets += m_fec_packets_since;
    m_stats.bitrate = static_cast<uint32_t>(m_fec_bytes_since * 8000 / elapsed_ms);
    m_stats.packet_rate = static_cast<uint32_t>(m_fec_packets_since * 1000 / elapsed_ms);
    m_stats_time = now;
    m_fec_packets_since = m_fec_bytes_since = 0;
    return m_stats;
}

bool transmiter_fec::is_block_full(int64_t elapsed_ms) const
{
    if (m_payload_bound != 0) {
        if (elapsed_ms >= m_options.max_latency_ms / 2 || m_agg_buffer.size() >= m_payload_bound) return true;
    } else if (elapsed_ms >= m_options.min_latency_ms) {
        return true;
    }
    // A larger block would leave no room for its share of FEC packets.
    const int64_t size_limit = erasure_code::max_fec_packets * 100 / (int64_t{m_options.overhead} + 100);
    return std::ssize(m_agg_buffer) > size_limit;
}

void transmiter_fec::open_block(frame_info frame)
{
    ++m_block_number;
    m_block_frame = frame;
}

void transmiter_fec::close_block(int64_t now)
{
    const int64_t elapsed_ms = now - m_block_close_time;
    if (elapsed_ms > m_options.min_latency_ms) {
        VEMO_LOG(debug, fec) << "transmitter_fec::time for current frame is:" << elapsed_ms
                             << " packets=" << m_agg_buffer.size() << " this=" << this;
    }
    m_block_close_time = now;

    const int count = choose_fec_count(elapsed_ms);
    drop_leftovers();
    std::swap(m_encode_sources, m_agg_buffer);
    m_agg_buffer.clear();
    if (m_options.overhead != 0 && count > 0 && m_encode_sources.holds_packets()) schedule_fec_packets(count);
}

int transmiter_fec::choose_fec_count(int64_t elapsed_ms)
{
    if (!m_allocator) return fill_to_constant_bitrate(elapsed_ms);

    // A FEC packet is as long as the block's longest packet, so short packets count as full ones.
    const int64_t size = std::ssize(m_agg_buffer) * fec_packets_allocator::payload_size;
    if (m_options.naive || m_options.overhead > 100) return m_allocator->on_frame_naive(size);
    return m_allocator->on_frame(*m_block_frame, size);
}

int transmiter_fec::fill_to_constant_bitrate(int64_t elapsed_ms)
{
    const int64_t packet_size = std::max<int64_t>(m_agg_buffer.longest_packet(), 1);
    const int64_t shortfall =
        m_options.constant_absolute_bitrate * elapsed_ms / 8000 - m_agg_buffer.total_bytes() - m_residue;
    const int64_t count = (shortfall + packet_size / 2) / packet_size;

    // After a pause in the stream there is nothing to make up for.
    if (count < 0 || elapsed_ms >= 2 * int64_t{m_options.min_latency_ms}) {
        m_residue = 0;
        return 0;
    }
    // Only the rounding is carried over. What the cap cuts off would otherwise pile up without end.
    m_residue = packet_size * count - shortfall;
    return static_cast<int>(std::min<int64_t>(count, erasure_code::max_fec_packets));
}

// Sending them now would add a burst to a stream that has just filled a block ahead of its time. They stay in
// the statistics, which count what was allocated.
void transmiter_fec::drop_leftovers()
{
    if (m_schedule.waiting() != 0) {
        VEMO_LOG(debug, general) << "transmiter_fec::fec_proc - dropping calculated fec leftovers. size="
                                 << m_schedule.waiting() << " this=" << this;
    } else {
        VEMO_LOG(debug, general) << "transmiter_fec::fec_proc - no fec leftovers this=" << this;
    }
    m_schedule = {};
    if (m_code) m_code->destroy();
}

void transmiter_fec::schedule_fec_packets(int count)
{
    const auto k = static_cast<unsigned>(m_encode_sources.size());
    if (!m_code || !m_code->create(k, k + static_cast<unsigned>(count))) {
        VEMO_LOG(warning, fec) << "p_fec_parms == NULL , agg bufer size:" << k
                               << " num allocated fec: " << count << " this=" << this;
        return;
    }

    m_schedule.packet_size = packet_header_size + m_encode_sources.set_as_sources(*m_code);
    m_schedule.header = {
        .type = m_options.type, .block = m_block_number, .count = static_cast<uint8_t>(count)};
    m_header_format->get_block_range(m_schedule.header.first_sequence, m_schedule.header.last_sequence,
                                     m_encode_sources);
    m_fec_packets_since += m_schedule.header.count;
    m_fec_bytes_since += m_schedule.header.count * m_schedule.packet_size;
    VEMO_LOG(debug, fec) << "transmiter_fec::fec_proc - prepared fec. startseq="
                         << m_schedule.header.first_sequence << " end=" << m_schedule.header.last_sequence
                         << " size=" << count << " this=" << this;
}

void transmiter_fec::release_due_packets(int64_t now, size_t max_due)
{
    m_ready.clear();
    if (m_schedule.waiting() == 0) return;

    fec_header& next = m_schedule.header;
    const int64_t spread_ms = m_options.min_latency_ms;
    const int64_t due_so_far =
        std::min<int64_t>((next.count * (now - m_block_close_time) + spread_ms / 2) / spread_ms, next.count);
    for (size_t taken = 0; taken < max_due && next.index < due_so_far; ++taken, ++next.index) {
        if (buffer_handle packet = encode_next_packet()) m_ready.push_back(std::move(packet));
    }
}

buffer_handle transmiter_fec::encode_next_packet() const
{
    // Buffers of one usual size are reused better by the heap; only a block of large packets needs more.
    const size_t capacity =
        fec_packet_offset + std::max<size_t>(m_schedule.packet_size, m_options.packet_size);
    buffer_handle packet;
    try {
        packet = m_options.allocate(static_cast<uint32_t>(capacity), 0);
    } catch (const std::bad_alloc&) {
        // The media packet that set this off must still go out.
        VEMO_LOG(error, general) << " transmiter_fec::fec_proc out of buffers this=" << this;
        VEMO_LOG(error, general)
            << " transmiter_fec::fec_proc_on_demand m_fec_vector_buffer.front()->data() == NULL"
            << " this=" << this;
        return {};
    }

    packet.set_offset(fec_packet_offset);
    packet.set_size(m_schedule.packet_size);
    m_header_format->write_fec_header(packet.data(), m_schedule.header);
    m_code->encode(static_cast<unsigned>(m_encode_sources.size()) + m_schedule.header.index,
                   packet.data() + packet_header_size);
    return packet;
}

}  // namespace vemo
