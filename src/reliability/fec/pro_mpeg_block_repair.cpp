/*
 * Repairs one block of media packets in the window. Queued FEC packets that concern the block are
 * first moved into a small table; then each one that lacks exactly one of its covered packets is
 * XORed with the others, and what remains is the lost packet. The result goes back into the same
 * window, so a later FEC packet in the pass, or a later round, finds it present. A rebuilt packet
 * is stored only after its length and time stamp have been checked against its neighbours, and a
 * failed attempt leaves the window as it was.
 */
#include "reliability/fec/pro_mpeg_block_repair.h"

#include <algorithm>

#include "core/common/runtime/logger.h"
#include "reliability/erasure/gf8.h"

namespace vemo {
namespace {

/// The most sequence numbers that one FEC packet may span.
constexpr int max_span = 400;

bool has_usable_span(const pro_mpeg_fec_header& header)
{
    // A column of 5 packets with step 10 spans 41 numbers. A packet that covers a single number
    // spans 1 and is refused.
    const int span = (header.count - 1) * header.step + 1;
    return span >= 2 && span <= max_span;
}

bool contains(rtp_range block, std::uint16_t sequence)
{
    return !is_before(sequence, block.from) && is_before(sequence, block.to);
}

bool is_lone_column_of(const pro_mpeg_fec_header& header, rtp_range block)
{
    return !is_before(header.first, block.from) && !is_before(block.to, header.last());
}

bool is_column_of(const pro_mpeg_fec_header& header, rtp_range block)
{
    // One end inside is enough, so a column that straddles the block's border is taken as well.
    return contains(block, header.first) || contains(block, header.last());
}

bool is_row_of(const pro_mpeg_fec_header& header, rtp_range block)
{
    return !is_before(header.first, block.from) && is_before(header.last(), block.to);
}

bool is_earlier(std::uint32_t timestamp, std::uint32_t other)
{
    // The signed difference keeps the order across the 32-bit wrap: 0xFFFFFFF0 minus 0x10 is -32,
    // so the first counts as earlier.
    return static_cast<std::int32_t>(timestamp - other) < 0;
}

}  // namespace

/// The XOR of a FEC packet and the media packets that it covers, which leaves the one that is missing.
struct pro_mpeg_block_repair::xor_sum {
    byte_span payload;  ///< Starts out as zeros.
    std::size_t longest_payload = 0;
    std::uint16_t length = 0;
    std::uint8_t payload_type = 0;
    std::uint32_t timestamp = 0;
    /// The time stamps of the first packet before the missing one and of the last one after it.
    std::optional<std::uint32_t> earliest{};
    std::optional<std::uint32_t> latest{};

    bool add_payload(byte_view bytes)
    {
        static const gf8_kernels& kernels = gf8_kernels::get(best_kernel_build());
        // Shorter payloads are fine, as the bytes they lack count as zeros in the XOR. A longer
        // one would run past the rebuilt packet's buffer.
        if (bytes.size() > payload.size()) return false;
        kernels.gf8_xor(payload.data(), bytes.data(), bytes.size());
        longest_payload = std::max(longest_payload, bytes.size());
        return true;
    }
};

void pro_mpeg_block_repair::proc_single_fec(pro_mpeg_fec_queue& columns)
{
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_single_fec, block_from=" << m_options.block.from
                         << " block_to=" << m_options.block.to << " this=" << m_options.owner;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_single_fec, fec_1_size=" << columns.size()
                         << " this=" << m_options.owner;

    entry_table table;
    collect(columns, is_lone_column_of, table);
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_single_fec Num_needed_fec_1=" << total_needed(table)
                         << " this=" << m_options.owner;
    // A single pass is enough, because the columns of one grid share no packets and so cannot help
    // one another.
    repair_pass(table, "pro_mpeg_receiver_fec::proc_single_fec , fec proc_1 , from=");
}

void pro_mpeg_block_repair::proc_dual_fec(pro_mpeg_fec_queue& columns, pro_mpeg_fec_queue& rows,
                                          int max_rounds)
{
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_dual_fec, block_from=" << m_options.block.from
                         << " block_to=" << m_options.block.to << " this=" << m_options.owner;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_dual_fec, fec_1_size=" << columns.size()
                         << " fec_2_size=" << rows.size() << " this=" << m_options.owner;

    entry_table column_table;
    entry_table row_table;
    // A full table is only logged: the repair goes on with the entries that it has, and the others
    // stay queued.
    if (!collect(columns, is_column_of, column_table)) {
        VEMO_LOG(debug, fec)
            << "pro_mpeg_receiver_fec::calc_num_needed_fec_dual(1). more packets than we can "
            << "handle. m_relevants_fec_1=" << column_table.size() << " this=" << m_options.owner;
    }
    if (!collect(rows, is_row_of, row_table)) {
        VEMO_LOG(debug, fec)
            << "pro_mpeg_receiver_fec::calc_num_needed_fec_dual(2). more packets than we can "
            << "handle. m_relevants_fec_2=" << row_table.size() << " this=" << m_options.owner;
    }
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_dual_fec Num_needed_fec_1="
                         << total_needed(column_table) << " Num_needed_fec_2=" << total_needed(row_table)
                         << " relevant1=" << column_table.size() << " relevant2=" << row_table.size()
                         << " this=" << m_options.owner;

    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::proc_dual_fec , fec proc_2 num_tot_rec_fec="
                         << column_table.size() + row_table.size() << " max_rounds=" << max_rounds
                         << " this=" << m_options.owner;

    // A round that rebuilds nothing leaves the next one nothing new to work with.
    for (int round = 0; round < max_rounds; ++round) {
        // Say row 100 to 102 lacks 100 and 101, and the column through 100 has no FEC packet. The
        // first round skips the row, and the column 101, 104, 107 rebuilds 101; in the second
        // round the row lacks only 100 and rebuilds it.
        int rebuilt = repair_pass(row_table, "pro_mpeg_receiver_fec::proc_dual_fec , fec proc_2 , i=");
        rebuilt += repair_pass(column_table, "pro_mpeg_receiver_fec::proc_dual_fec , fec proc_1 , from=");
        if (rebuilt == 0) break;
    }
}

bool pro_mpeg_block_repair::collect(pro_mpeg_fec_queue& queue, block_test belongs, entry_table& table) const
{
    bool all_taken = true;
    // A true result removes the packet from the queue. The predicate may fill the table as it goes
    // because erase_if calls it once for each element.
    std::erase_if(queue, [&](const pro_mpeg_fec_packet& fec) {
        if (!has_usable_span(fec.header)) return true;
        // What ends before the block is of no more use; anything else may belong to a later block
        // and stays.
        if (!belongs(fec.header, m_options.block)) return is_before(fec.header.last(), m_options.block.from);
        if (table.size() == max_entries) {
            all_taken = false;
            return false;
        }
        table.push_back(fec);
        return true;
    });
    return all_taken;
}

pro_mpeg_block_repair::losses
pro_mpeg_block_repair::calc_num_needed_packets(const pro_mpeg_fec_header& header) const
{
    losses result;
    for (int i = 0; i < header.count; ++i) {
        const std::uint16_t sequence = header.covered(i);
        // This only asks whether the slot is filled; add_media_packets() checks that it holds the
        // right sequence number.
        if (m_window[sequence].packet) continue;
        result = {.needed = result.needed + 1, .missing = sequence};
        VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::calc_num_needed_packets - detected missed at index="
                             << sequence % rtp_window::size << " num_missed_seq=" << result.needed
                             << " this=" << m_options.owner;
    }
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::calc_num_needed_packets OUT - from=" << header.first
                         << " to=" << header.last() << " offset=" << int{header.step}
                         << " missing_ind=" << result.missing << " num_missed_seq=" << result.needed
                         << " this=" << m_options.owner;
    return result;
}

int pro_mpeg_block_repair::total_needed(const entry_table& table) const
{
    int total = 0;
    for (const pro_mpeg_fec_packet& fec : table) total += calc_num_needed_packets(fec.header).needed;
    return total;
}

int pro_mpeg_block_repair::repair_pass(const entry_table& table, const char* trace)
{
    int rebuilt = 0;
    for (const pro_mpeg_fec_packet& fec : table) {
        // Counted afresh for each FEC packet, since an earlier one in this pass may have filled a
        // gap.
        const losses lost = calc_num_needed_packets(fec.header);
        // With two or more missing, the XOR would leave a mixture of them.
        if (lost.needed != 1) continue;
        VEMO_LOG(debug, fec) << trace << fec.header.first << " to=" << fec.header.last()
                             << " # missing=" << lost.needed << " missing=" << lost.missing
                             << " this=" << m_options.owner;
        if (fec_proc(fec, lost.missing)) ++rebuilt;
    }
    return rebuilt;
}

bool pro_mpeg_block_repair::fec_proc(const pro_mpeg_fec_packet& fec, std::uint16_t missing)
{
    const pro_mpeg_fec_header& header = fec.header;
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::fec_proc  from=" << header.first
                         << " to=" << header.last() << " this=" << m_options.owner;
    // The payload span below starts behind the RTP header, so the space after the headroom must
    // hold at least that.
    if (m_options.headroom + fec.rtp_header_size > m_options.buffer_size) return false;

    buffer_handle rebuilt = buffer_handle::allocate(m_options.buffer_size);
    rebuilt.set_offset(static_cast<std::int32_t>(m_options.headroom));
    // The XOR accumulates in this buffer, so bytes left over in it would end up in the packet.
    std::ranges::fill(rebuilt.space(), 0);

    // The recovery fields are XORs over all covered packets. Sizes 188 and 1316 give a length
    // field of 1432; with the second packet lost, 1432 ^ 188 gives back 1316.
    xor_sum sum{.payload = rebuilt.space().subspan(rtp_fixed_header_size),
                .length = header.length_recovery,
                .payload_type = header.payload_type_recovery,
                .timestamp = header.timestamp_recovery};
    if (!sum.add_payload(fec.payload()) || !add_media_packets(fec, missing, sum) ||
        !is_plausible(sum, header, missing))
        return false;

    // FEC does not cover the CSRC list or an extension, so the rebuilt packet has the fixed header only.
    std::uint8_t* rtp = rebuilt.data();
    rtp[0] = rtp_version << 6;
    rtp[1] = sum.payload_type;
    store_be(rtp + 2, missing);
    store_be(rtp + 4, sum.timestamp);
    store_be(rtp + 8, m_options.ssrc);
    rebuilt.set_size(rtp_fixed_header_size + sum.length);

    // The recovered flag tells add_media_packets() to skip just the fixed header when this packet
    // helps to rebuild another.
    m_window[missing] = {.packet = std::move(rebuilt), .sequence = missing, .recovered = true};
    VEMO_LOG(debug, fec) << "pro_mpeg_receiver_fec::fec_proc - recovered=" << missing
                         << " this=" << m_options.owner;
    return true;
}

bool pro_mpeg_block_repair::add_media_packets(const pro_mpeg_fec_packet& fec, std::uint16_t missing,
                                              xor_sum& sum) const
{
    for (int i = 0; i < fec.header.count; ++i) {
        const std::uint16_t sequence = fec.header.covered(i);
        if (sequence == missing) continue;

        const rtp_window::slot& slot = m_window[sequence];
        const std::size_t header_size = slot.recovered ? rtp_fixed_header_size : fec.rtp_header_size;
        // A filled slot can still hold a packet whose number differs by a multiple of the window
        // size. XORing that in would spoil the result, so the attempt ends.
        if (!slot.holds(sequence) || slot.packet.size() < header_size ||
            !sum.add_payload(slot.packet.bytes().subspan(header_size))) {
            VEMO_LOG(info, fec) << "pro_mpeg_receiver_fec::fec_proc bad fec packet in position i=" << sequence
                                << " from=" << fec.header.first << " to=" << fec.header.last()
                                << " seq=" << slot.sequence << " missing=" << missing
                                << " this=" << m_options.owner;
            return false;
        }

        const rtp_header media = rtp_header_parse(slot.packet.bytes());
        sum.length ^= static_cast<std::uint16_t>(slot.packet.size() - header_size);
        sum.payload_type ^= media.payload_type;
        sum.timestamp ^= media.timestamp;
        // Covered numbers rise with i, so latest is overwritten up to the last packet while
        // earliest keeps the first. When the missing packet is the first or last one covered, that
        // bound stays empty and is not checked.
        if (is_before(missing, sequence))
            sum.latest = media.timestamp;
        else if (!sum.earliest)
            sum.earliest = media.timestamp;
    }
    return true;
}

bool pro_mpeg_block_repair::is_plausible(const xor_sum& sum, const pro_mpeg_fec_header& header,
                                         std::uint16_t missing) const
{
    // A sender pads payloads to the longest one before the XOR, so a greater length shows that the
    // packets do not belong together.
    if (sum.length == 0 || sum.length > sum.longest_payload) {
        VEMO_LOG(info, fec) << "pro_mpeg_receiver_fec::fec_proc bad fec recovery size. length=" << sum.length
                            << " from=" << header.first << " to=" << header.last() << " missing=" << missing
                            << " this=" << m_options.owner;
        return false;
    }
    // Equal time stamps pass, since neighbouring RTP packets may share one.
    if ((sum.earliest && is_earlier(sum.timestamp, *sum.earliest)) ||
        (sum.latest && is_earlier(*sum.latest, sum.timestamp))) {
        VEMO_LOG(info, fec)
            << "pro_mpeg_receiver_fec::fec_proc bad fec recovery - timestamp not in range. first_ts="
            << sum.earliest.value_or(0) << " last_ts=" << sum.latest.value_or(0)
            << " timestamp=" << sum.timestamp << " from=" << header.first << " to=" << header.last()
            << " missing=" << missing << " this=" << m_options.owner;
        return false;
    }
    return true;
}

}  // namespace vemo
