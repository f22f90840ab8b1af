/*
 * Decides how many FEC packets go with each piece of media. Every size given to on_frame first
 * feeds the estimates of block and GOP length. Until five GOPs are known, solve_1 grants a flat
 * percentage of the bytes. After that, marked frames draw on a packet budget, m_fec_left, which
 * solve_5 shares between the current block and those expected in the rest of the GOP, one packet
 * at a time to the best score from the loss tables. Sizes must come in stream order, since the
 * counters carry over from call to call.
 */
#include "reliability/fec/fec_packets_allocator.h"

#include "core/common/runtime/logger.h"
#include "reliability/fec/loss_tables.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {

constexpr int64_t payload_size = fec_packets_allocator::payload_size;
constexpr size_t gops_needed = 5;
constexpr size_t max_candidates = 1024;
constexpr int64_t longest_gop_seconds = 20;
constexpr int64_t oversized_block_packets = 512;

int packets_in(int64_t bytes)
{
    return static_cast<int>(std::min<int64_t>(bytes / payload_size, std::numeric_limits<int>::max()));
}

/// Truncates, and saturates where a plain conversion would overflow.
int whole(double value)
{
    return static_cast<int>(
        std::clamp<double>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

/// Cuts a FEC count so that the block stays within `limit` packets in all.
int fit_block(int64_t fec, int media, int limit)
{
    // With 120 media packets and a limit of 128, a wish for 10 is cut to 8. The inner maximum
    // keeps the upper bound from falling below 0, which std::clamp does not allow.
    return static_cast<int>(std::clamp<int64_t>(fec, 0, std::max(limit - media, 0)));
}

void log_oversized_block(int64_t size)
{
    VEMO_LOG(debug, general) << "fec_packets_allocator::on_frame :  size=" << size
                             << " size(Ip packets)=" << size / payload_size;
}

}  // namespace

fec_packets_allocator::fec_packets_allocator(int overhead, int max_packet_rate, int max_fec)
    : m_max_packet_rate(std::max(max_packet_rate, 0)), m_max_fec(max_fec)
{
    VEMO_LOG(debug, general) << "fec_packets_allocator::fec_packets_allocator()";
    set_overhead(overhead);
}

fec_packets_allocator::~fec_packets_allocator()
{
    VEMO_LOG(debug, general) << "fec_packets_allocator::~fec_packets_allocator()";
}

void fec_packets_allocator::set_overhead(int overhead)
{
    m_overhead = std::max(overhead, 0);
}

int fec_packets_allocator::on_frame_naive(int64_t size)
{
    if (size > m_max_fec * payload_size) log_oversized_block(size);
    return solve_1(size);
}

int fec_packets_allocator::on_frame(frame_info frame, int64_t size)
{
    if (size > oversized_block_packets * payload_size) log_oversized_block(size);

    m_estimators.add_block(packets_in(size));
    m_frame_bytes += size;
    // Sizes add up over calls until one has start set; that call hands on the total, its own size
    // included.
    if (frame.start) {
        update_gop_estimate(frame.kind, m_frame_bytes);
        m_frame_bytes = 0;
    }
    // This has to follow the update, which sets the counter to 0 at a key frame, so that the key
    // frame's own bytes count towards the new GOP.
    m_gop_bytes_cur += size;
    if (m_estimators.gop_count() < gops_needed) return solve_1(size);

    const double remain = expected_gop_remainder(frame, size);
    const float block = m_estimators.mean_block();
    // The block mean is 0 when the recent blocks were all smaller than a payload, and solve_5
    // divides by it.
    const int count = solve_5(frame, size, remain, block > 0 ? block : 1);
    if (log_enabled(log_level::debug, log_category::general)) log_gain(size, count, remain, block);
    return count;
}

int fec_packets_allocator::solve_1(int64_t size)
{
    // The part below one whole packet is carried over. At an overhead of 25, two payloads of media
    // earn half a packet: the first call gives 0, and the next one 1. Packets cut off by the limit
    // are not carried.
    const int64_t fec_bytes = size * m_overhead / 100 + m_residue;
    m_residue = fec_bytes % payload_size;
    const int count = fit_block(fec_bytes / payload_size, packets_in(size), m_max_fec);
    VEMO_LOG(debug, general) << "fec_packets_allocator::solve_1 size=" << size << " fec=" << count
                             << " residue=" << m_residue;
    return count;
}

int fec_packets_allocator::solve_5(frame_info frame, int64_t size, double remain, float block)
{
    if (frame.kind == frame_info::unmarked) {
        VEMO_LOG(debug, general) << "fec_packets_allocator::solve_5 NO_TYPE";
        return solve_1(size);
    }
    // What the last GOP left over, or overspent, carries into the new budget.
    if (frame.starts_gop()) m_fec_left += m_estimators.mean_gop() * overhead_fraction();
    // The GOP is expected to be over, so the balance is dropped; spread_budget still gives the
    // block its first packet.
    if (remain == 0) m_fec_left = 0;

    const int packets = packets_in(size);
    fill_candidates(packets, remain, block);
    spread_budget(packets, block);

    // Heap operations have moved the candidates, so the current block is found by its flag.
    const int share = std::ranges::find(m_candidates, true, &fec_candidate::current)->allocated;
    const int count = std::min(fit_block(share, packets, loss_tables::max_packets), m_max_fec);
    // The charge is the count after the cuts, so packets cut off stay available to later blocks.
    m_fec_left -= static_cast<float>(count);
    VEMO_LOG(debug, general) << "fec_packets_allocator::solve_5 allocate=" << count;
    return count;
}

void fec_packets_allocator::update_gop_estimate(uint8_t kind, int64_t bytes)
{
    // The codec parsers number a key picture 5, which differs from a key frame only in this bit.
    constexpr uint8_t key_picture_bit = 0x04;
    if ((kind & ~key_picture_bit) != frame_info::key_frame) {
        m_gop_bytes += bytes;
        return;
    }

    if (m_gop_bytes > 0) {
        m_estimators.add_gop(packets_in(m_gop_bytes));
        VEMO_LOG(debug, general) << "bytes_in_gop/1316: " << packets_in(m_gop_bytes);
    }
    m_gop_bytes_cur = 0;
    m_gop_bytes = bytes;
}

// The GOP is expected to end midway between the least and the most that it can still become.
double fec_packets_allocator::expected_gop_remainder(frame_info frame, int64_t size) const
{
    const int so_far = packets_in(m_gop_bytes_cur);
    const double smallest = m_estimators.smallest_gop();
    const double largest = m_estimators.largest_gop();
    const double done = std::min<double>(so_far, largest);
    // With GOPs between 60 and 100 packets, 40 so far leave (100 + 60) / 2 - 40 = 40, 80 leave 10,
    // and 120 are taken as 100 and leave 0.
    const double remain = (largest + std::max(smallest, done)) * 0.5 - done;
    VEMO_LOG(debug, general) << "update estimate=" << static_cast<char>(frame.kind) << " size=" << size
                             << " packets=" << m_estimators.mean_gop() << " fec_left=" << m_fec_left
                             << " mingop=" << smallest << " maxgop=" << largest << " cur=" << so_far
                             << " remain=" << remain;

    const auto limit = static_cast<double>(longest_gop_seconds * m_max_packet_rate);
    if (remain <= limit) return remain;
    VEMO_LOG(warning, general)
        << "fec_packets_allocator::on_frame expected packets in GOP too large. expected=" << remain
        << " mpr=" << m_max_packet_rate;
    return limit;
}

// The current block and the later ones, which are assumed to be like it.
void fec_packets_allocator::fill_candidates(int packets, double remain, float block)
{
    // For 40 packets left and blocks of 3.5 this gives 11 later blocks.
    auto later_blocks = static_cast<size_t>(remain / block);
    if (later_blocks >= max_candidates) {
        VEMO_LOG(warning, general) << "fec_packets_allocator::solve_5 too many blocks remaining. packets="
                                   << remain << " block=" << block;
        later_blocks = max_candidates - 1;
    }

    const double first_gain = loss_tables::get().gain_of_next(packets, 0);
    const auto add = [&](double weight, bool current) {
        m_candidates.push_back({.weight = whole(weight), .score = weight * first_gain, .current = current});
    };
    m_candidates.clear();
    // The weight is the number of packets from a block's start to the expected end of the GOP: in
    // that example 43.5 for the current block, then 38.5 down to 3.5 for the later ones.
    add(remain + block, true);
    for (size_t left = later_blocks; left > 0; --left) add(static_cast<float>(left) * block, false);
}

// Gives out one packet after another, each to the block with the best score. A block that can gain no more
// leaves the heap and stays behind its end.
void fec_packets_allocator::spread_budget(int packets, float block)
{
    const loss_tables& tables = loss_tables::get();
    const auto heap = m_candidates.begin();
    auto heap_end = m_candidates.end();
    std::make_heap(heap, heap_end);

    heap->allocated = 1;
    float given = 1;
    for (; given < m_fec_left && heap != heap_end; ++given) {
        // The front received a packet in the round before, so its score is out of date. It is
        // rescored with its new count before the next packet goes to the block then at the front.
        std::pop_heap(heap, heap_end);
        fec_candidate& served = heap_end[-1];
        served.score = std::max(served.weight * tables.gain_of_next(packets, served.allocated), 0.0);
        if (served.score > 0)
            std::push_heap(heap, heap_end);
        else
            --heap_end;
        grant(*heap, heap->allocated < loss_tables::max_packets ? 1 : 0);
    }
    // Something is left here only when the heap ran empty before the budget did.
    spread_surplus(static_cast<size_t>(heap_end - heap), m_fec_left - given, block);
}

void fec_packets_allocator::spread_surplus(size_t first_saturated, float surplus, float block)
{
    const int each = whole(surplus / block);
    const int rest = whole(surplus - static_cast<float>(each) * block);
    if (each <= 0 && rest <= 0) return;

    const int64_t last_without_rest = std::ssize(m_candidates) - rest;
    for (size_t i = first_saturated; i < m_candidates.size(); ++i) {
        const bool takes_rest = static_cast<int64_t>(i) > last_without_rest;
        grant(m_candidates[i], std::min(each, loss_tables::max_packets) + takes_rest);
    }
}

void fec_packets_allocator::grant(fec_candidate& candidate, int count)
{
    candidate.allocated += count;
    if (candidate.current)
        VEMO_LOG(debug, general) << "score=" << candidate.score << " allocated: " << candidate.allocated;
}

// Compares the chosen count with an even share of the overhead.
void fec_packets_allocator::log_gain(int64_t size, int allocated, double remain, float block) const
{
    const int packets = std::min(packets_in(size), loss_tables::max_packets);
    // Half a payload is added so that whole rounds to the nearest packet: 1.6 becomes 2.1 and then
    // 2.
    const float share = (static_cast<float>(size) * overhead_fraction() + payload_size / 2) / payload_size;
    const int reference = fit_block(whole(share), packets, loss_tables::max_packets);
    const double failure = loss_tables::get().failure(packets, allocated);
    const double reference_failure = loss_tables::get().failure(packets, reference);
    VEMO_LOG(debug, general) << "fec_packets_allocator::on_frame size=" << packets << " alloc=" << allocated
                             << " perr=" << failure << " alloc_ref=" << reference
                             << " perr_ref=" << reference_failure << " exp=" << remain
                             << " block_size:" << block
                             << " gain=" << (reference_failure - failure) * (packets + remain);
}

}  // namespace vemo
