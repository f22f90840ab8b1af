/*
 * Passes media packets on in sequence order and repairs losses where FEC allows it. While nothing
 * is missing, a packet goes straight to the ready queue, and a handle to it stays in the window
 * for later XORs. After a gap, packets wait in the window until a column of the next block shows
 * that the current block's FEC is complete; then the block is repaired and released. m_last_seq
 * marks the last settled number, and without it the next media packet starts afresh. Stream jumps
 * and stray packets empty the window and restart the search for where blocks begin.
 */
#include "reliability/fec/pro_mpeg_receiver_fec.h"

#include <algorithm>

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

// Such a packet lies size - 1 numbers after the last settled one, the farthest that does not fall
// into that one's slot.
constexpr int max_gap = rtp_window::size - 2;
constexpr std::size_t max_queued_fec = 8291;
constexpr std::size_t max_queued_fec_while_searching = 100;
/// A backlog of a block and this many packets more is handed out at twice the pace.
constexpr std::size_t backlog_margin = 16;

void trim(pro_mpeg_fec_queue& queue, std::size_t limit)
{
    while (queue.size() > limit) queue.pop_front();
}

}  // namespace

pro_mpeg_receiver_fec::pro_mpeg_receiver_fec(const options& settings)
    : m_options(settings), m_counts{.dropped = settings.dropped}
{}

// The result refers to m_handed_out, so it holds only until the next call of get() or flush().
std::span<const buffer_handle> pro_mpeg_receiver_fec::get(buffer_handle packet)
{
    if (!packet || packet.size() < rtp_fixed_header_size) return {};

    const rtp_header header = rtp_header_parse(packet.bytes());
    // FEC that comes before the first media packet is dropped, since its handling relies on
    // m_last_received.
    if (header.payload_type != rtp_payload_type_fec)
        handle_media_packet(std::move(packet), header);
    else if (m_last_received)
        handle_fec_packet(std::move(packet));

    const std::size_t backlog = m_ready_buffer.size();
    // A call normally gives out one packet, or two once the queue holds more than a block and 16:
    // with blocks of 50, from 67 packets on. Whatever exceeds window_size goes out at once.
    const std::size_t pace = backlog > static_cast<std::size_t>(block_size()) + backlog_margin ? 2 : 1;
    return hand_out(std::max(pace, backlog - std::min<std::size_t>(backlog, window_size)));
}

std::span<const buffer_handle> pro_mpeg_receiver_fec::flush()
{
    release_window();
    return hand_out(m_ready_buffer.size());
}

std::span<const buffer_handle> pro_mpeg_receiver_fec::hand_out(std::size_t count)
{
    m_handed_out.clear();
    for (; m_handed_out.size() < count && !m_ready_buffer.empty(); m_ready_buffer.pop_front())
        m_handed_out.push_back(std::move(m_ready_buffer.front()));
    return m_handed_out;
}

void pro_mpeg_receiver_fec::handle_media_packet(buffer_handle packet, const rtp_header& header)
{
    const std::uint16_t sequence = header.sequence;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::get packet seq=" << sequence << " this=" << this;

    // Taken before note_arrival() replaces m_last_received; the first packet is compared with
    // itself and gives 0.
    const auto time_step =
        static_cast<std::int32_t>(header.timestamp - m_last_received.value_or(header).timestamp);
    const bool jumped = note_arrival(header);
    // 0 means next in line: after 100, packet 101 gives 0, 103 gives 2 and a repeated 100 gives
    // -1. With nothing settled yet, whatever arrives counts as next.
    const int gap = m_last_seq ? rtp_sequence_distance(*m_last_seq, sequence) - 1 : 0;

    // A packet from outside the window would take the slot of one that is waiting.
    const bool in_window = gap >= 0 && gap <= max_gap;
    if (in_window) {
        // Packets that are passed on at once are stored too, because a repair needs the block's
        // other packets.
        m_packets[sequence] = {.packet = packet, .sequence = sequence};
        clear_ahead(sequence);
    }
    if (gap == 0) {
        prepare_one_buffer_to_send(std::move(packet), sequence);
        return;
    }

    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::get not in sequence seq=" << sequence << " this=" << this;
    // A plain gap is left open here, so that FEC or a late arrival can still fill it. A packet at
    // or before m_last_seq has a negative gap and goes on to the resynchronisation.
    if (in_window && !jumped) return;
    VEMO_LOG(info, fec) << "pro_mpeg_receiver_fec::get not in sequence - packets_delta=" << gap
                        << " timediff_90khz=" << time_step << " this=" << this;
    resynchronise(std::move(packet), sequence);
}

bool pro_mpeg_receiver_fec::note_arrival(const rtp_header& header)
{
    // The block search refuses blocks that begin before this number, as they cannot be complete.
    if (!m_last_seq) m_first_seq = header.sequence;
    const std::optional<rtp_header> previous = std::exchange(m_last_received, header);
    if (!previous) {
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::get first seq=" << header.sequence
                             << " this=" << this;
        return false;
    }

    const int step = rtp_sequence_distance(previous->sequence, header.sequence);
    const bool jumped = rtp_timestamp_jumped(previous->timestamp, header.timestamp);
    if (step <= 0) {
        ++m_counts.reordered;
        VEMO_LOG(warning, fec) << "pro_mpeg_receiver_fec::get too many drops. last=" << previous->sequence
                               << " seq=" << header.sequence << " diff=" << step << " this=" << this;
    } else if (step > 1 && jumped) {
        // A jump in time means a new stretch of stream, so the skipped numbers are not counted as
        // losses.
        VEMO_LOG(info, fec) << "pro_mpeg_receiver_fec::get dropped. stream jump. last_seq="
                            << previous->sequence << " curr_seq=" << header.sequence << " diff=" << step
                            << " timestamp=" << header.timestamp << " prev_timestamp=" << previous->timestamp
                            << " this=" << this;
    } else if (step > 1) {
        m_counts.dropped += static_cast<std::uint64_t>(step - 1);
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::get dropped. last_seq=" << previous->sequence
                             << " curr_seq=" << header.sequence << " this=" << this;
    }
    return jumped;
}

// Empties the slots of the next block's worth of packets, so that a loss there shows as an empty slot.
void pro_mpeg_receiver_fec::clear_ahead(std::uint16_t sequence)
{
    if (block_size() == 0) return;

    const int cleared = m_cleared_to ? rtp_sequence_distance(sequence, *m_cleared_to) : 0;
    const bool in_order = cleared > 0 && cleared < block_size();
    // Clears just what is new: with blocks of 50 cleared up to 150, packet 103 finds 47 done and
    // starts at 48, emptying 151 to 153. When the old mark is of no help, the whole block ahead is
    // gone through.
    const int first = in_order ? cleared + 1 : 1;
    VEMO_LOG_AT(in_order || !m_cleared_to ? log_level::debug : log_level::info, fec)
        << "pro_mpeg_receiver_fec::get order=" << in_order
        << " releasing from = " << sequence_plus(sequence, first)
        << " to = " << sequence_plus(sequence, block_size()) << " readysize=" << m_ready_buffer.size()
        << " block_size=" << block_size() << " seq=" << sequence << " this=" << this;

    for (int i = first; i <= block_size(); ++i) {
        // Behind a late packet lie those that overtook it, and they are still waiting to be released.
        rtp_window::slot& slot = m_packets[sequence_plus(sequence, i)];
        if (!m_last_seq || !is_before(*m_last_seq, slot.sequence)) slot = {};
    }
    m_cleared_to = sequence_plus(sequence, block_size());
}

void pro_mpeg_receiver_fec::prepare_one_buffer_to_send(buffer_handle packet, std::uint16_t sequence)
{
    m_ready_buffer.push_back(std::move(packet));
    m_last_seq = sequence;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::prepare_one_buffer_to_send seq=" << sequence
                         << " this=" << this;
}

void pro_mpeg_receiver_fec::resynchronise(buffer_handle packet, std::uint16_t sequence)
{
    release_window();
    // The sweep may have queued this very packet already, if it was stored before a time stamp
    // jump sent it here. The comparison keeps it from going out twice, and keeps older packets
    // from following newer ones.
    if (m_ready_buffer.empty() ||
        is_before(rtp_header_parse(m_ready_buffer.back().bytes()).sequence, sequence))
        m_ready_buffer.push_back(std::move(packet));
}

void pro_mpeg_receiver_fec::release_window()
{
    // Releasing needs m_last_seq, so it comes before the reset.
    if (m_last_seq)
        release_up_to(sequence_plus(*m_last_seq, window_size + 1), release_cause::resynchronisation);
    m_last_seq.reset();
    m_block.reset();
    m_column_queue.clear();
    m_row_queue.clear();
}

void pro_mpeg_receiver_fec::release_up_to(std::uint16_t to, release_cause cause)
{
    const std::uint16_t from = sequence_plus(*m_last_seq, 1);
    // release_data() runs until it meets the end of the range, so an end that lies before the
    // start would lead it round the 16-bit number space.
    if (!is_before(from, to)) return;
    release_data({from, to}, cause);
    // The numbers up to here are settled even where a packet was never found; if it still comes,
    // its gap is negative.
    m_last_seq = sequence_plus(to, -1);
}

void pro_mpeg_receiver_fec::release_data(rtp_range range, release_cause cause)
{
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::release_data - from=" << range.from << " to=" << range.to
                         << " this=" << this;
    for (std::uint16_t sequence = range.from; sequence != range.to; ++sequence) {
        rtp_window::slot slot = std::exchange(m_packets[sequence], {});
        // An empty slot is a loss that could not be repaired, and is passed over in silence.
        if (slot.holds(sequence)) {
            VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::send, i=" << sequence << " this=" << this;
            if (slot.recovered) ++m_counts.recovered;
            m_ready_buffer.push_back(std::move(slot.packet));
        } else if (slot.packet && cause != release_cause::resynchronisation) {
            // A sweep of the whole window is bound to meet the packets that have passed through already.
            ++m_counts.internal_drops;
            VEMO_LOG(warning, fec)
                << "pro_mpeg_receiver_fec::release_data releasing without sending - internal drop. seq="
                << slot.sequence << " i=" << sequence << " total=" << m_counts.internal_drops
                << " dbg=" << static_cast<int>(cause) << " this=" << this;
        }
    }
}

void pro_mpeg_receiver_fec::handle_fec_packet(buffer_handle packet)
{
    ++m_counts.fec_packets;
    m_counts.fec_bytes += packet.size();
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::get fec packet this=" << this;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet - seq="
                         << rtp_header_parse(packet.bytes()).sequence << " this=" << this;

    std::optional<pro_mpeg_fec_packet> fec = pro_mpeg_fec_packet::parse(std::move(packet));
    if (!fec || fec->header.step * fec->header.count >= window_size) {
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_new_block , illegal block size. L="
                             << (fec ? fec->header.step : 0) << " this=" << this;
        return;
    }
    // Right after a resynchronisation there is no media packet to relate it to.
    if (!m_last_seq) return;

    const pro_mpeg_fec_header header = fec->header;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet , from=" << header.first
                         << " to=" << header.last() << " this=" << this;
    // Only a column tells both sides of the block, its step being the width and its count the
    // height. This has to come first: is_out_of_date() uses the size that it sets, and the search
    // compares the column with those queued before it.
    if (!m_block && !header.is_row) handle_new_block(header);
    if (is_out_of_date(header)) return;

    pro_mpeg_fec_queue& queue = header.is_row ? m_row_queue : m_column_queue;
    queue.push_back(std::move(*fec));
    if (queue.size() > max_queued_fec) {
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet - too many fec packets on dim"
                             << (header.is_row ? 2 : 1) << ", erasing oldest this=" << this;
        queue.pop_front();
    }

    // A block ends when media has reached its end and a column of a later block arrives. For block
    // 100 to 149, the latest media packet and the column's first number must both be 150 or later.
    // A row never ends a block.
    if (header.is_row)
        m_dual_fec = true;
    else if (m_block && !is_before(m_last_received->sequence, m_block->to) &&
             !is_before(header.first, m_block->to))
        end_block();
}

// Senders spread a block's FEC over the next block, so while nothing is lost all of it concerns packets that
// have been released. It is kept all the same: it is what tells where the blocks lie when the first loss
// comes.
bool pro_mpeg_receiver_fec::is_out_of_date(const pro_mpeg_fec_header& header) const
{
    // With blocks of 50 and 300 as the last settled number, a packet whose coverage ends before
    // 200 is refused.
    if (!is_before(header.last(), sequence_plus(*m_last_seq, -2 * block_size()))) return false;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet - detect irrelevant fec packet , from="
                         << header.first << " to=" << header.last() << " last=" << *m_last_seq
                         << " d=" << header.is_row << " last_get=" << m_last_received->sequence
                         << " this=" << this;
    return true;
}

void pro_mpeg_receiver_fec::handle_new_block(const pro_mpeg_fec_header& column)
{
    // Set even when no block is found, since clear_ahead() needs the size as well.
    m_columns_per_block = column.step;
    m_rows_per_block = column.count;
    trim(m_row_queue, max_queued_fec_while_searching);
    trim(m_column_queue, max_queued_fec_while_searching);

    const bool dual = !m_row_queue.empty();
    if (is_before(column.last(), m_first_seq)) {
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_new_block "
                             << (dual ? "(dual fec) " : "(single fec)")
                             << ", detect irrelevant fec packet , from=" << column.first << " this=" << this;
    } else if (dual) {
        find_block_by_row(column);
    } else {
        find_block_by_column(column);
    }
}

// A column begins in its block's first row, and any row shows where rows begin.
void pro_mpeg_receiver_fec::find_block_by_row(const pro_mpeg_fec_header& column)
{
    while (!m_row_queue.empty() && is_before(m_row_queue.front().header.last(), column.first))
        m_row_queue.pop_front();
    if (m_row_queue.empty()) {
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_new_block , fec_2 agg buffer is empty this="
                             << this;
        return;
    }

    const int width = m_columns_per_block;
    // The row may begin after the column, and % keeps the sign, so the width is added. With width
    // 10, a row from 130 and a column from 123, -7 becomes 3 and the block starts at 120.
    const int column_index =
        (rtp_sequence_distance(m_row_queue.front().header.first, column.first) % width + width) % width;
    const std::uint16_t from = sequence_plus(column.first, -column_index);
    if (is_before(from, m_first_seq)) return;

    m_block = block_at(from);
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::set first block, m_block_from=" << from
                         << " this=" << this;
}

// The columns of one block overlap, so a column that lies wholly behind an earlier one starts a block.
void pro_mpeg_receiver_fec::find_block_by_column(const pro_mpeg_fec_header& column)
{
    // There is nothing to compare with yet; handle_fec_packet() queues this column for the next
    // one.
    if (m_column_queue.empty()) return;

    const pro_mpeg_fec_header oldest = m_column_queue.front().header;
    // With width 10 and height 5, the oldest column may run from 100 to 140. A column from 109
    // overlaps it; one from 150 does not and marks a new block. The second test turns away a
    // column that lies wholly before the oldest.
    if (is_before(column.first, oldest.last()) || !is_before(oldest.first, column.last())) {
        VEMO_LOG(debug, fec)
            << "pro_mpeg_receiver_fec::handle_new_block - overlapping blocks, waiting for more... "
            << " T0=" << oldest.last() << " F1=" << column.first << " T1=" << column.last()
            << " sz=" << m_column_queue.size() << " sz2=" << m_row_queue.size()
            << " L=" << m_columns_per_block << " D=" << m_rows_per_block << " this=" << this;
        return;
    }
    m_block = block_at(column.first);
    // The remaining columns of the earlier block stay queued until collect() finds them outdated.
    m_column_queue.pop_front();
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_new_block - found first block - from="
                         << column.first << " this=" << this;
}

void pro_mpeg_receiver_fec::end_block()
{
    const rtp_range block = *m_block;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet end of block ,  from=" << block.from
                         << " to=" << block.to << " this=" << this;

    pro_mpeg_block_repair repair(m_packets, {.block = block,
                                             .ssrc = m_last_received->ssrc,
                                             .headroom = m_options.headroom,
                                             .buffer_size = std::max(m_options.buffer_size, min_buffer_size),
                                             .owner = this});
    // Repair has to precede release, which empties the slots that the XOR reads.
    if (m_dual_fec)
        repair.proc_dual_fec(m_column_queue, m_row_queue, m_columns_per_block + m_rows_per_block);
    else
        repair.proc_single_fec(m_column_queue);

    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet send, from="
                         << sequence_plus(*m_last_seq, 1) << " to=" << block.to << " this=" << this;
    release_up_to(block.to, release_cause::end_of_block);

    // Blocks follow one another without a gap, so the next one needs no search as long as the FEC
    // agrees.
    m_block = block_at(block.to);
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet set block, m_block_from=" << block.to
                         << " this=" << this;
    check_alignment();
}

void pro_mpeg_receiver_fec::check_alignment()
{
    if (m_column_queue.empty()) {
        VEMO_LOG(debug, fec)
            << "pro_mpeg_receiver_fec::handle_fec_packet - unexpected m_agg_fec_1_buffer.empty(). "
            << "m_block_from=" << m_block->from << " this=" << this;
        // Without a column to confirm the next block, the search starts over, and blocks that
        // begin before the last settled number are refused.
        m_first_seq = *m_last_seq;
        m_block.reset();
        return;
    }

    const std::uint16_t oldest = m_column_queue.front().header.first;
    if (rtp_sequence_distance(m_block->from, oldest) <= block_size()) return;

    // The sender has moved on, and there is no FEC for what lies in between.
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::handle_fec_packet - unexpected block. BF_from=" << oldest
                         << " this=" << this;
    // With the next block at 150, a size of 50 and the oldest column at 400, the distance is 250.
    // Packets up to 349 are released, and the search accepts blocks from 349 on.
    const std::uint16_t resume = sequence_plus(oldest, -block_size());
    release_up_to(resume, release_cause::alignment);
    m_first_seq = sequence_plus(resume, -1);
    m_block.reset();
}

}  // namespace vemo
