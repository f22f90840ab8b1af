/*
 * Two sides meet in a queue of runs. put() stamps a buffer with its arrival, looks for a PCR and
 * appends it to the run being filled; a break in the PCR ends that run and opens another. work()
 * plays the closed block, and once that is empty moves buffers from the current run into it until
 * a PCR closes it again. The run being filled can also be the one being played, so both sides
 * touch runs under the mutex, while the block belongs to work() alone. stop() joins the thread
 * before it clears the block.
 */
#include "ts/source/pcr_smoother.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/system.h"

namespace vemo {
namespace {

constexpr std::int64_t ticks_per_ms = 90;

constexpr std::size_t max_waiting_runs = 15;
constexpr std::size_t max_packets_per_run = 1'600'100;

/// Holding more than the first number of buffers starts a flush, which ends below the second.
constexpr std::int64_t flush_above_packets = 400'000;
constexpr std::int64_t flush_down_to_packets = 100'000;
constexpr std::int64_t too_late_ticks = 2000 * ticks_per_ms;
/// How long beyond the latency a buffer waits for the PCR that would give it its time.
constexpr std::int64_t pcr_patience_ticks = 1000 * ticks_per_ms;
// Five ticks are about 56 microseconds. A wait that short counts as work, so the thread normally
// comes straight back instead of sleeping past the due time.
constexpr std::int64_t due_soon_ticks = 5;
constexpr int packets_per_work = 10;

// At ten buffers a round, a backlog leaves in bursts of at most about 80 before the thread sleeps
// once.
constexpr int busy_rounds_between_waits = 8;
constexpr int idle_rounds_between_lines = 128;
constexpr int gate_poll_ms = 10;

// Lets stop() notice that it was called from the output, on the smoother's own thread, which
// cannot join itself.
thread_local const pcr_smoother* smoother_of_this_thread = nullptr;

}  // namespace

// Members are initialised in the order of their declaration, so the settings are already in
// m_options when the block and the gate read them. The thread starts last, when everything it uses
// exists.
pcr_smoother::pcr_smoother(packet_output& output, options settings)
    : m_output(output),
      m_options(std::move(settings)),
      m_block(m_options.max_kbps, m_options.fallback_kbps),
      m_gate_open(!m_options.start_gate)
{
    VEMO_LOG(debug, general) << "pcr_smoother::pcr_smoother() id=" << m_options.id;
    if (!m_options.own_thread) return;
    VEMO_LOG(info, general) << "pcr_smoother::pcr_smoother() continuities=" << pcr_continuity::live_count()
                            << " id=" << m_options.id;
    m_thread = std::thread(&pcr_smoother::thread, this);
}

pcr_smoother::~pcr_smoother()
{
    stop();
    VEMO_LOG(debug, general) << "pcr_smoother::~pcr_smoother() continuities=" << pcr_continuity::live_count()
                             << " total_packets=" << m_total_packets << " id=" << m_options.id;
}

void pcr_smoother::stop()
{
    // Set before the mutex is taken. A put() that got in earlier has finished by the time the runs
    // are cleared below, and a later one sees the flag under the mutex, so no buffer is added
    // after the clearing.
    m_stopping = true;
    // The buffers stay where they are in this case; a later stop() from another thread, such as
    // the destructor's, joins and clears them.
    if (smoother_of_this_thread == this) return;

    const std::lock_guard stop_lock(m_stop_mutex);
    if (m_thread.joinable()) m_thread.join();

    const std::lock_guard lock(m_mutex);
    // Taking the count down to 0 keeps a second stop() from reporting the same loss again.
    if (const std::int64_t unsent = m_total_packets.exchange(0); unsent > 0) {
        VEMO_LOG(warning, general) << "pcr_smoother::stop - dropping unsent packets; total_packets=" << unsent
                                   << " id=" << m_options.id;
    }
    m_waiting_runs.clear();
    m_next.reset();
    m_current.reset();
    m_block.clear();
}

bool pcr_smoother::put(buffer_handle buffer, const put_options& how)
{
    // The scan runs before the mutex is taken, so it does not hold up work(). The PCR is handed to
    // the caller even if the buffer is refused afterwards.
    const auto pcr = find_pcr(buffer.bytes(), m_options.pcr_pid);
    if (pcr && how.pcr_out) *how.pcr_out = pcr->pcr;
    paced_packet packet{
        .buffer = std::move(buffer), .pcr = pcr, .labels = how.labels, .arrival = now_90khz()};

    const std::lock_guard lock(m_mutex);
    if (m_stopping) return false;
    if (!m_next && !start_run("pcr_smoother::put - no room for new continuity")) return false;

    if (how.sync) {
        VEMO_LOG(debug, general) << "pcr_smoother::put pid=" << (pcr ? pcr->pid : 0)
                                 << " pcr=" << (pcr ? pcr->pcr : -1)
                                 << " locked_pcr=" << m_follower.previous().value_or(pcr_position{}).pid
                                 << std::boolalpha << " sync=" << how.labels.marker << " continious sync "
                                 << m_options.continuous_sync << " now=" << now_90khz()
                                 << " continuities_free=" << max_waiting_runs - m_waiting_runs.size()
                                 << " next_size_avail=" << max_packets_per_run - m_next->packets.size()
                                 << " total=" << m_total_packets << " id=" << m_options.id
                                 << " next=" << m_next;
    }
    if (pcr && !follow_pcr(packet, how.sync)) return false;
    // Checked after follow_pcr(), which may have replaced m_next, so that the limit applies to the
    // run that receives the buffer.
    if (m_next->packets.size() >= max_packets_per_run) return refuse("pcr_smoother::put - no room.");

    m_next->packets.push_back(std::move(packet));
    // Counts buffers in the runs and in the block together: moving one between them leaves the
    // count alone, and only taking it out of the block lowers it.
    ++m_total_packets;
    return true;
}

bool pcr_smoother::follow_pcr(paced_packet& packet, bool sync)
{
    const pcr_position found = *packet.pcr;
    VEMO_LOG(debug, general) << "pcr_smoother::put - new pcr; pid=" << found.pid << " pcr=" << found.pcr
                             << " id=" << m_options.id;

    // Read before follow(), which overwrites it.
    const std::int64_t previous = m_follower.previous().value_or(pcr_position{}).pcr;
    const std::size_t free_runs = max_waiting_runs - m_waiting_runs.size();
    switch (m_follower.follow(found)) {
    case pcr_follower::verdict::continues: break;
    // The buffer is still queued, but without its PCR it is paced like any other data and cannot
    // end a block.
    case pcr_follower::verdict::foreign: packet.pcr.reset(); return true;
    case pcr_follower::verdict::jumped:
        VEMO_LOG(info, general) << "pcr_smoother::put - pcr error; prev=" << previous << " new=" << found.pcr
                                << " continuities_free=" << free_runs << " id=" << m_options.id
                                << " next=" << m_next;
        // Only marks the run; the check below the switch opens the next one.
        m_next->ended = true;
        break;
    case pcr_follower::verdict::pid_changed:
        VEMO_LOG(warning, general) << "pcr_smoother::put - pcr pid changed; pid=" << found.pid
                                   << " pcr=" << found.pcr << " continuities=" << free_runs
                                   << " id=" << m_options.id << " next=" << m_next;
        // The old PID is gone, so the tail is marked to leave quickly, in 900 ticks or 10 ms. The
        // new run opened here is not ended, so the check below does not open a second.
        m_next->ended = m_next->switched = true;
        if (!start_run("pcr_smoother::put - new PCR, no room for new continuity")) return false;
        break;
    }

    // This also catches the PCRs that follow a break for which there was no room.
    if (m_next->ended && !start_run("pcr_smoother::put - PCR jump, no room for new continuity")) return false;
    if (m_options.continuous_sync && sync) {
        // This must come before the update: once the old samples are forgotten, the new one sets
        // the offset alone. After a jump the new run has no offset yet, so the old run's PCR is
        // not measured against it.
        restart_sync_after_stall(previous);
        update_sync(found.pcr);
    }
    return true;
}

bool pcr_smoother::start_run(const char* refusal)
{
    if (m_waiting_runs.size() >= max_waiting_runs) return refuse(refusal);
    // The queue and m_next share the run, so work() can take it and play it while put() is still
    // filling it.
    m_next = m_waiting_runs.emplace_back(std::make_shared<pcr_continuity>(m_options.continuity_window));
    return true;
}

bool pcr_smoother::refuse(const char* reason)
{
    ++m_dropped_put;
    VEMO_LOG(error, general) << reason << " id=" << m_options.id << " next=" << m_next
                             << " dropped_put=" << m_dropped_put;
    return false;
}

void pcr_smoother::restart_sync_after_stall(std::int64_t previous_pcr)
{
    // The offset remembers the earliest arrivals of the last thousand PCRs. A sender that has paused, and
    // whose PCR paused with it, would have everything dropped as late until those were forgotten.
    if (!m_next->offset()) return;
    // The last PCR minus the offset is when it was due. With a PCR of 900000 and an offset of
    // 500000 that is 400000; at a local time of 600000 the lateness is 200000 ticks, above the
    // limit of 180000, and the samples are forgotten.
    const std::int64_t lateness = now_90khz() - (previous_pcr - *m_next->offset());
    if (lateness < too_late_ticks) return;

    VEMO_LOG(warning, general) << "pcr_smoother::put - input stalled, synchronising again; late_ms="
                               << lateness / ticks_per_ms << " id=" << m_options.id;
    m_next->forget_samples();
}

void pcr_smoother::update_sync(std::int64_t pcr)
{
    const std::optional<std::int64_t> old_offset = m_next->offset();
    // A PCR of 1000000 that arrives at 600000 with a latency of 500 ms is due at 645000, so the
    // sample is 355000. One that arrives 10 ms later than its PCR suggests gives a sample 900
    // lower, which does not replace the maximum.
    if (!m_next->update_sync(pcr - now_90khz() - m_options.latency_ms * ticks_per_ms)) return;

    const std::int64_t offset = *m_next->offset();
    // The delta is positive when the offset falls, which moves playing to a later time.
    VEMO_LOG(info, general) << "pcr_smoother::update_sync - offset update; new=" << offset
                            << " delta_ms=" << (old_offset.value_or(offset) - offset) / ticks_per_ms
                            << " id=" << m_options.id << " next=" << m_next;
}

void pcr_smoother::thread()
{
    smoother_of_this_thread = this;
    set_thread_name(("smooth_" + m_options.id).c_str());
    while (!m_gate_open && !m_stopping) sleep_ms(gate_poll_ms);

    int busy_rounds = 0;
    std::int64_t idle_rounds = 0;
    while (!m_stopping) {
        if (guarded_work()) {
            if (++busy_rounds == busy_rounds_between_waits) {
                busy_rounds = 0;
                sleep_ms(m_options.idle_wait_ms);
                VEMO_LOG(debug, general)
                    << "pcr_smoother::thread - had work. no_work=" << idle_rounds << " id=" << m_options.id;
            }
            idle_rounds = 0;
            continue;
        }
        busy_rounds = 0;
        sleep_ms(m_options.idle_wait_ms);
        // Runs on this thread without the mutex, and is skipped once a stop has been asked for.
        if (!m_stopping) m_output.on_idle();
        if (++idle_rounds % idle_rounds_between_lines == 0)
            VEMO_LOG(debug, general) << "pcr_smoother::thread - no_work=" << idle_rounds
                                     << " id=" << m_options.id;
    }
}

bool pcr_smoother::guarded_work()
{
    // An exception that left this thread would end the host's process.
    try {
        return work();
    } catch (const std::exception& error) {
        VEMO_LOG(error, general) << "pcr_smoother::thread - exception: " << error.what()
                                 << " id=" << m_options.id;
    } catch (...) {
        VEMO_LOG(error, general) << "pcr_smoother::thread - unknown exception id=" << m_options.id;
    }
    // Counts as an idle round, so an exception that keeps coming back is slowed by the sleep and
    // does not spin.
    return false;
}

bool pcr_smoother::work()
{
    if (m_stopping || holds_for_underflow()) return false;

    if (m_block.is_closed()) {
        const bool more_soon = play_block();
        // A block that has just run empty falls through, so the next one is built in the same call
        // and no sleep comes between them.
        if (m_block.is_closed()) return more_soon;
        VEMO_LOG(debug, general) << "pcr_smoother::work - block done id=" << m_options.id;
        m_partial_warned = m_unpaced_warned = false;
    }
    const bool advanced = advance_to_next_block();
    // release_unpaced() stands first because the operator would skip it after a true `advanced`.
    // It also runs after the mutex has been released, as it calls the output.
    return release_unpaced() || advanced;
}

bool pcr_smoother::advance_to_next_block()
{
    const std::lock_guard lock(m_mutex);
    // True only in the call that takes the run. If that call then has to wait for sync, later
    // calls pass false, and the run starts from its measured offset instead of being rebased.
    const bool run_is_new = !m_current;
    if (run_is_new && !take_next_run()) return false;
    return waits_for_sync() || build_block(run_is_new);
}

bool pcr_smoother::has_waited_too_long(const paced_packet& packet) const
{
    // With a latency of 500 ms this is 45000 + 90000 ticks, or 1.5 seconds after arrival.
    return now_90khz() - packet.arrival > m_options.latency_ms * ticks_per_ms + pcr_patience_ticks;
}

bool pcr_smoother::release_unpaced()
{
    int released = 0;
    for (; released < packets_per_work && !m_stopping; ++released) {
        // Buffers are in order of arrival, so when the first has not waited long enough, those
        // behind it need no look.
        if (m_block.is_closed() || m_block.empty() || !has_waited_too_long(m_block.front())) break;
        if (!std::exchange(m_unpaced_warned, true)) {
            VEMO_LOG(warning, general)
                << "pcr_smoother::work - no PCR, sending unpaced; total_packets=" << m_total_packets
                << " id=" << m_options.id;
        }
        paced_packet packet = m_block.pop_unscheduled();
        --m_total_packets;
        // No due time exists without a schedule, so the present time stands in for it.
        m_output.on_output_packet(false, std::move(packet.buffer), static_cast<std::uint32_t>(now_90khz()),
                                  packet.labels);
    }
    return released > 0;
}

bool pcr_smoother::holds_for_underflow()
{
    if (!m_options.underflow_hold) return false;

    const std::int64_t now = now_ms();
    if (m_total_packets < 2 && !m_underflow_since_ms) {
        m_underflow_since_ms = now;
        VEMO_LOG(warning, general) << "pcr_smoother::work - UNDERFLOW. id=" << m_options.id;
    }
    // Only time ends a hold, not new buffers. With a latency of 500 ms, one that begins at 1000
    // lasts until 1500; then a round of work goes through, and if there are still fewer than two
    // buffers the next call begins another hold.
    if (m_underflow_since_ms && now - *m_underflow_since_ms < m_options.latency_ms) {
        VEMO_LOG(warning, general) << "pcr_smoother::work - UNDERFLOW. id=" << m_options.id << " time "
                                   << *m_underflow_since_ms << " now " << now << " latency "
                                   << m_options.latency_ms;
        return true;
    }
    m_underflow_since_ms.reset();
    return false;
}

bool pcr_smoother::take_next_run()
{
    if (m_waiting_runs.empty()) {
        VEMO_LOG(debug, general) << "pcr_smoother::work - no current. id=" << m_options.id;
        return false;
    }
    m_current = std::move(m_waiting_runs.front());
    m_waiting_runs.pop_front();
    VEMO_LOG(debug, general) << "pcr_smoother::work - new current. size=" << m_current->packets.size()
                             << " id=" << m_options.id;
    return true;
}

bool pcr_smoother::waits_for_sync() const
{
    // An ended run may get no further sample, so waiting for one could last forever.
    if (!m_options.continuous_sync || m_current->offset() || m_current->ended) return false;
    // release_unpaced() looks only at the block, so overdue buffers must be let through into it
    // even without an offset.
    if (!m_current->packets.empty() && has_waited_too_long(m_current->packets.front())) return false;
    VEMO_LOG(debug, general) << "pcr_smoother::work - current=" << m_current
                             << " not synced. id=" << m_options.id;
    return true;
}

bool pcr_smoother::play_block()
{
    for (int released = 0; released < packets_per_work; ++released) {
        if (!m_block.is_closed() || m_stopping) break;

        // Negative when the buffer is overdue: at -900 it is 10 ms late and still sent, at -180000
        // it is two seconds late and dropped.
        const std::int64_t wait = m_block.next_due_time() - now_90khz();
        if (wait >= 0) {
            flush_excess();
            return released > 0 || wait <= due_soon_ticks;
        }
        const bool drop = wait <= -too_late_ticks || m_total_packets > flush_above_packets;
        output_next(drop);
        if (drop) {
            VEMO_LOG(info, general) << "pcr_smoother::work - dropping late packet; total=" << m_dropped
                                    << " total_packets=" << m_total_packets << " id=" << m_options.id
                                    << " when=" << wait / ticks_per_ms << " current=" << m_current;
        }
    }
    return true;
}

void pcr_smoother::flush_excess()
{
    if (!m_flushing && m_total_packets <= flush_above_packets) {
        VEMO_LOG(debug, general) << "pcr_smoother::work - not-yet; total=" << m_dropped
                                 << " id=" << m_options.id;
        return;
    }
    // These buffers are not due yet and are dropped all the same, ten at most in a call, so that
    // stopping and new input are still noticed.
    for (int dropped = 0; dropped < packets_per_work && m_block.is_closed(); ++dropped) output_next(true);
    VEMO_LOG(info, general) << "pcr_smoother::work - flushing - too many packets; total=" << m_dropped
                            << " total_packets=" << m_total_packets << " id=" << m_options.id;

    // Two limits keep the flush from flickering: it begins at 400001 buffers and goes on until
    // 99999 are left.
    m_flushing = m_total_packets >= flush_down_to_packets;
    if (!m_flushing) {
        VEMO_LOG(info, general) << "pcr_smoother::work - flushing over; total=" << m_dropped
                                << " continuities=" << pcr_continuity::live_count() << " id=" << m_options.id;
    }
    // put() may be filling this same run. Marking it makes its tail leave quickly too.
    const std::lock_guard lock(m_mutex);
    m_current->switched = true;
}

void pcr_smoother::output_next(bool skip)
{
    // Must be read before pop(), since the due time depends on how many buffers are left. The 32
    // bits wrap about every 13 hours and 15 minutes.
    const auto due = static_cast<std::uint32_t>(m_block.next_due_time());
    paced_packet packet = m_block.pop();
    --m_total_packets;
    if (skip) ++m_dropped;
    // The line for each dropped buffer is only at the info level, so the first of a series gets a warning.
    if (skip && !m_drop_warned) {
        VEMO_LOG(warning, general)
            << "pcr_smoother::work - dropping packets that are too late or too many; total=" << m_dropped
            << " total_packets=" << m_total_packets << " id=" << m_options.id;
    }
    // A buffer that is sent on time arms the warning again for the next series.
    m_drop_warned = skip;
    // Dropped buffers reach the output as well, flagged by `skip`.
    m_output.on_output_packet(skip, std::move(packet.buffer), due, packet.labels);
}

bool pcr_smoother::build_block(bool run_is_new)
{
    std::deque<paced_packet>& packets = m_current->packets;
    const bool popped = !packets.empty();
    // For a new run the rebase below is repeated at each PCR read in this call, so the last one
    // counts. After a block of 4500 ticks, the PCR that closes the new block becomes due 50 ms
    // from now.
    while (!packets.empty()) {
        // Copied first, because the next line moves the buffer away.
        const std::optional<pcr_position> pcr = packets.front().pcr;
        const bool complete = m_block.add(std::move(packets.front()));
        packets.pop_front();

        // A run that has had to wait carries on where the last one stopped, so that no gap opens.
        if (pcr && run_is_new && m_options.continuous_sync)
            m_current->rebase(pcr->pcr - now_90khz() - m_block.duration());
        if (complete) {
            close_block(pcr->pcr, run_is_new);
            return true;
        }
    }

    if (m_current->ended) {
        finish_run();
        return true;
    }
    report_partial_block(popped);
    return popped;
}

void pcr_smoother::close_block(std::int64_t pcr, bool run_is_new)
{
    const std::int64_t previous_pcr = *m_block.end_pcr();
    const std::optional<std::int64_t> old_offset = m_current->offset();
    // Without an offset the block's first PCR is taken to be due right now. Without continuous
    // sync, this mapping then holds for the rest of the run.
    if (!old_offset) m_current->rebase(previous_pcr - now_90khz());
    m_block.close(*m_current->offset());

    VEMO_LOG(debug, general) << "pcr_smoother::work - block; bytes=" << m_block.bytes() << " new_pcr=" << pcr
                             << " prev_pcr=" << previous_pcr << " delta=" << pcr - previous_pcr << " kbps="
                             << m_block.bytes() * 8 * ticks_per_ms /
                                    std::max(pcr - previous_pcr, std::int64_t{1})
                             << " clock_was_set=" << old_offset.has_value()
                             << " old_offset=" << old_offset.value_or(0)
                             << " new_offset=" << *m_current->offset() << " new_current=" << run_is_new
                             << " id=" << m_options.id;
    VEMO_LOG(debug, general) << "pcr_smoother::work - block ready. total_packets=" << m_total_packets
                             << " id=" << m_options.id;
}

void pcr_smoother::finish_run()
{
    // An ended run takes two visits. The first closes the leftover buffers as a tail and keeps the
    // run; when the tail has been played, the second finds the block empty and lets the run go.
    if (!m_block.empty()) {
        VEMO_LOG(debug, general) << "pcr_smoother::work - block (tail); bytes=" << m_block.bytes()
                                 << " packets=" << m_block.size() << " id=" << m_options.id;
        m_block.close_tail(m_current->offset(), m_current->switched);
        return;
    }
    // If there was no room for a successor, put() still fills this run. Clearing m_next makes it
    // open a new one, instead of adding buffers to a run that is no longer played.
    if (m_next == m_current) m_next.reset();
    m_current.reset();
    // Otherwise the first PCR of the next run would be measured against the old clock, across the
    // jump.
    m_block.end_run();
    VEMO_LOG(debug, general) << "pcr_smoother::work - current deleted. objects="
                             << pcr_continuity::live_count() << " id=" << m_options.id;
}

void pcr_smoother::report_partial_block(bool popped)
{
    // Only the first shortage since a block was last played out is a warning; work() clears the
    // flag.
    if (!std::exchange(m_partial_warned, true)) {
        VEMO_LOG(warning, general) << "pcr_smoother::work - partial data; increase smoothing latency. "
                                   << "total_packets=" << m_total_packets << " id=" << m_options.id;
        return;
    }
    VEMO_LOG(debug, general) << "pcr_smoother::work - block in progress. total_packets=" << m_total_packets
                             << " popped=" << popped << " id=" << m_options.id;
}

}  // namespace vemo
