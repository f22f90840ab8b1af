/*
 * Takes RTP packets through two stages: a heap that restores their order, then either an FEC
 * receiver or a direct path to the output. Media packets wait in the heap until they are due,
 * while other payload types, FEC among them, go straight to the second stage. Arriving FEC
 * switches the receiver on, and a lapse switches it off at the next release. Both paths end in one
 * method that compares each packet with the last one released, counts losses and restarts, and
 * hands the packet on.
 */
#include "ts/source/rtp_sequencer.h"

#include <algorithm>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "reliability/fec/pro_mpeg_receiver_fec.h"

namespace vemo {
namespace {

/// Nothing is released until this many packets have shown where the stream begins.
constexpr std::size_t packets_before_first_release = 3;
/// A wider gap, beyond what the heap and the FEC receiver can hold, is a new stream.
constexpr int max_gap = 50;
constexpr int max_gap_with_fec = max_gap + pro_mpeg_receiver_fec::window_size;
/// A packet that comes out of the FEC receiver no further back than this is a duplicate, not a restart.
constexpr int max_duplicate_age = 9;

/// FEC has stopped when none has come for this long and for this many media packets.
constexpr std::int64_t fec_timeout_ms = 10'000;
constexpr std::int64_t fec_timeout_packets = 400;

std::uint16_t sequence_of(const buffer_handle& packet)
{
    return rtp_header_parse(packet.bytes()).sequence;
}

// The standard heap keeps its greatest element on top, so ordering by "comes later" puts the
// earliest packet there. Each push and pop must use this same comparison.
bool comes_later(const buffer_handle& packet, const buffer_handle& other)
{
    return rtp_sequence_distance(sequence_of(other), sequence_of(packet)) > 0;
}

}  // namespace

rtp_sequencer::rtp_sequencer(output& target, options settings)
    : m_output(target),
      m_options{.id = std::move(settings.id),
                .with_fec = settings.with_fec,
                .reorder_capacity = std::min(settings.reorder_capacity, max_reorder_capacity)}
{}

// Defined here because the header only forward-declares the FEC receiver, and the unique_ptr needs
// the complete type to delete it.
rtp_sequencer::~rtp_sequencer() = default;

void rtp_sequencer::put(buffer_handle packet)
{
    const rtp_header header = rtp_header_parse(packet.bytes());
    if (header.payload_type == rtp_payload_type_fec) {
        m_fec_active = true;
        m_fec_deadline_ms = now_ms() + fec_timeout_ms;
        m_packets_since_fec = 0;
    } else {
        ++m_packets_since_fec;
        check_fec_lapse();
    }

    if (header.payload_type == rtp_payload_type_ts)
        put_in_order(std::move(packet), header);
    else
        release(std::move(packet));
}

void rtp_sequencer::check_fec_lapse()
{
    // Only the flag changes here. The receiver stays until release() next runs, which drains it
    // first.
    if (m_fec_active && m_packets_since_fec > fec_timeout_packets && now_ms() > m_fec_deadline_ms)
        m_fec_active = false;
}

void rtp_sequencer::put_in_order(buffer_handle packet, const rtp_header& header)
{
    // With 100 released last, 101 gives 0 and 103 gives 2, while a repeated 100 gives -1 and so
    // takes the flush below. Until something has been released there is nothing to compare with,
    // and the result is 0.
    const int lost =
        m_last_released ? rtp_sequence_distance(m_last_released->sequence, header.sequence) - 1 : 0;
    // The reorder capacity widens the limit: without FEC and with a capacity of 10, up to 60
    // missing packets still count as a gap.
    const int limit =
        (m_options.with_fec ? max_gap_with_fec : max_gap) + static_cast<int>(m_options.reorder_capacity);
    if (lost < 0 || lost > limit) {
        VEMO_LOG(debug, general) << "ts_udp_source_2::handleReceive -  flushing reorder buffer. lost=" << lost
                                 << " seq=" << header.sequence << " stream=" << m_options.id;
        // Empties the heap before the new packet enters it, so that packets from both sides of the
        // break are not sorted together. The restart is not counted here; account_for_break()
        // decides that when the packet comes out.
        flush_reorder_buffer();
        m_output.on_stream_restart();
    }

    VEMO_LOG(debug, general) << "ts_udp_source_2::handleReceive - rtp packet in. size=" << packet.size()
                             << " seq=" << header.sequence << " reorder_size=" << m_heap.size()
                             << " ts=" << header.timestamp << " stream=" << m_options.id;
    m_heap.push_back(std::move(packet));
    std::ranges::push_heap(m_heap, comes_later);
    while (top_is_due()) release_top("ts_udp_source_2::handleReceive");
}

bool rtp_sequencer::top_is_due() const
{
    if (m_heap.empty()) return false;
    // This wait holds even for a smaller capacity, so that the earliest of the first three packets
    // starts the output.
    if (!m_last_released) return m_heap.size() >= packets_before_first_release;
    // With 100 released last, a capacity of 4 and 102 and 103 waiting, nothing is due. When 101
    // arrives it is next in line, and the caller's loop then releases all three. A capacity of 0
    // or 1 holds nothing back after the start.
    return m_heap.size() >= m_options.reorder_capacity ||
           rtp_sequence_distance(m_last_released->sequence, sequence_of(m_heap.front())) == 1;
}

void rtp_sequencer::release_top(const char* caller)
{
    // Moves the top to the back of the vector, from where it can be taken without disturbing the
    // heap.
    std::ranges::pop_heap(m_heap, comes_later);
    buffer_handle packet = std::move(m_heap.back());
    m_heap.pop_back();
    VEMO_LOG(debug, general) << caller << (m_options.with_fec ? " - rtp_w_fec" : " - rtp")
                             << " packet out. size=" << packet.size() << " seq=" << sequence_of(packet)
                             << " stream=" << m_options.id;
    release(std::move(packet));
}

void rtp_sequencer::flush_reorder_buffer()
{
    while (!m_heap.empty()) release_top("ts_udp_source_2::flush_reorder_buffer");
}

void rtp_sequencer::release(buffer_handle packet)
{
    if (m_options.with_fec && m_fec_active) {
        handle_rtp_packet_w_fec(std::move(packet));
        return;
    }
    // The receiver is drained before the packet in hand goes out, because what it still holds was
    // released from the heap earlier.
    if (m_fec) stop_fec();
    handle_rtp_packet(std::move(packet), false);
}

void rtp_sequencer::handle_rtp_packet_w_fec(buffer_handle packet)
{
    if (!m_fec) start_fec();
    handle_repaired_packets(m_fec->get(std::move(packet)));
}

void rtp_sequencer::handle_repaired_packets(std::span<const buffer_handle> packets)
{
    for (const buffer_handle& packet : packets) {
        const std::uint16_t sequence = sequence_of(packet);
        VEMO_LOG(debug, general) << "ts_udp_source_2::handle_rtp_packet_w_fec - seq=" << sequence
                                 << " recovered.size=" << packets.size() << " this=" << this;

        // The first packet of all counts as the expected next one.
        const int step = m_last_released ? rtp_sequence_distance(m_last_released->sequence, sequence) : 1;
        // With 200 released last, 200 and 195 are skipped as duplicates. 190 is ten back, so it
        // passes and is counted as a restart further on.
        if (step <= 0 && step >= -max_duplicate_age) {
            VEMO_LOG(info, general)
                << "ts_udp_source_2::handle_rtp_packet, bad diff - duplicated by FEC recovery. "
                << "seq=" << sequence << " last_seq=" << m_last_released->sequence
                << " stream=" << m_options.id;
            continue;
        }
        handle_rtp_packet(packet, true);
    }
}

void rtp_sequencer::start_fec()
{
    // The new receiver starts from the count of the earlier ones, so that the reported loss
    // carries on across a pause in FEC.
    m_fec = std::make_unique<pro_mpeg_receiver_fec>(pro_mpeg_receiver_fec::options{.dropped = m_fec_dropped});
    VEMO_LOG(info, general) << "ts_udp_source_2::handle_rtp_packet_w_fec - FEC started  stream="
                            << m_options.id << " last_dropped=" << m_fec_dropped;
}

void rtp_sequencer::stop_fec()
{
    handle_repaired_packets(m_fec->flush());
    const std::uint64_t dropped = m_fec->counts().dropped;
    // The receiver began with the old count, so the larger value is kept; adding the two would
    // count earlier losses twice.
    m_fec_dropped = std::max(m_fec_dropped, dropped);
    VEMO_LOG(warning, general) << "ts_udp_source_2::handle_rtp_packet_w_fec - FEC stopped  stream="
                               << m_options.id << " last_dropped=" << m_fec_dropped
                               << " stats.dropped=" << dropped;
    m_fec.reset();
}

void rtp_sequencer::handle_rtp_packet(buffer_handle packet, bool from_fec)
{
    const rtp_header header = rtp_header_parse(packet.bytes());
    // The break is judged before m_last_released is replaced, since account_for_break() reads the
    // old header. The first packet has no predecessor and raises no discontinuity.
    if (m_last_released && rtp_sequence_distance(m_last_released->sequence, header.sequence) != 1) {
        account_for_break(header, from_fec);
        packet.set_discontinuity(true);
    }
    m_last_released = header;
    m_output.filter_rtp_packet(std::move(packet), from_fec);
}

void rtp_sequencer::account_for_break(const rtp_header& header, bool from_fec)
{
    const rtp_header& last = *m_last_released;
    // From 100 to 104 the gap is 3, and those three are added to m_lost unless the timestamp
    // jumped as well. A restart adds nothing to the loss, because the numbers no longer measure
    // it.
    const int gap = rtp_sequence_distance(last.sequence, header.sequence) - 1;
    const bool restarted = gap < 0 || rtp_timestamp_jumped(last.timestamp, header.timestamp);
    if (restarted) {
        ++m_restarts;
        m_output.on_stream_restart();
    } else {
        m_lost += static_cast<std::uint64_t>(gap);
    }

    const char* caller =
        from_fec ? "ts_udp_source_2::handle_rtp_packet_w_fec" : "ts_udp_source_2::handle_rtp_packet";
    if (gap < 0) {
        VEMO_LOG(info, general) << caller << ", lost packets - bad diff. seq=" << header.sequence
                                << " last_seq=" << last.sequence << " diff=" << gap << " sequences=["
                                << waiting_sequences() << "] this=" << this << " stream=" << m_options.id;
        return;
    }
    // A jump is a gap too, so it gets both lines.
    const auto log_gap = [&](log_level level, const char* what) {
        VEMO_LOG_AT(level, general) << caller << what << header.sequence << " last_seq=" << last.sequence
                                    << " stream=" << m_options.id << " heap=" << m_heap.size()
                                    << " ts=" << header.timestamp << " prev_ts=" << last.timestamp
                                    << " restarts=" << m_restarts;
    };
    if (restarted) log_gap(log_level::info, ", timestamp jump seq=");
    log_gap(from_fec ? log_level::debug : log_level::info, ", source packet lost seq=");
}

std::string rtp_sequencer::waiting_sequences() const
{
    std::string text;
    // Lists the packets in heap order, so only the first is sure to be in its sorted place.
    for (const buffer_handle& packet : m_heap) text += std::to_string(sequence_of(packet)) + ", ";
    return text;
}

void rtp_sequencer::get_totals(source_stats& totals) const
{
    // While a receiver exists its own count is used, which includes packets that were repaired
    // later. Otherwise loss in the input and loss in the output are the same number.
    totals.network.lost = m_fec ? m_fec->counts().dropped : m_lost;
    totals.network.stream_starts = m_restarts + 1;
    totals.fec.unrecovered = m_lost;
    // Without a receiver the remaining FEC fields keep whatever the caller had in them.
    if (!m_fec) return;
    totals.fec.packets = m_fec->counts().fec_packets;
    totals.fec.bytes = m_fec->counts().fec_bytes;
    totals.fec.recovered = m_fec->counts().recovered;
}

// Restarts are not cleared, so stream_starts runs on across a reset.
void rtp_sequencer::reset_stats()
{
    m_lost = 0;
    m_fec_dropped = 0;
    if (m_fec) m_fec->reset_counts();
}

}  // namespace vemo
