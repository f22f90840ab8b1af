/*
 * Finds the first PCR in a buffer and judges whether it carries on the followed clock. follow()
 * compares it with the last accepted PCR; one on another PID stays foreign until that PID has
 * advanced far enough without the followed one appearing.
 */
#include "ts/source/pcr_follower.h"

#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

constexpr std::int64_t jump_ticks = 4 * 90'000;
constexpr std::int64_t pid_silence_ticks = 400 * 90;

}  // namespace

std::optional<pcr_position> find_pcr(byte_view buffer, std::uint16_t pid)
{
    for (std::size_t at = rtp_ts_payload_offset(buffer); at + ts_packet_size <= buffer.size();
         at += ts_packet_size) {
        const std::uint8_t* packet = &buffer[at];
        if (pid != 0 && ts_get_pid(packet) != pid) continue;
        if (const auto pcr = ts_get_pcr(packet))
            return pcr_position{.pid = ts_get_pid(packet),
                                .pcr = static_cast<std::int64_t>(pcr->base),
                                .offset = static_cast<std::uint32_t>(at)};
    }
    return std::nullopt;
}

pcr_follower::verdict pcr_follower::follow(const pcr_position& found)
{
    verdict result = verdict::continues;
    if (m_previous && found.pid != m_previous->pid) {
        // A PCR that goes back starts the count again, or that PID could never take over.
        std::int64_t& first = m_other_pids.try_emplace(found.pid, found.pcr).first->second;
        first = std::min(first, found.pcr);
        // 36000 ticks are 400 ms: a PID first seen at 100000 takes over at 136001 or later, if the
        // followed one stays silent.
        if (found.pcr - first <= pid_silence_ticks) return verdict::foreign;
        result = verdict::pid_changed;
    } else if (m_previous) {
        const std::int64_t step = found.pcr - m_previous->pcr;
        if (step <= 0 || step >= jump_ticks) result = verdict::jumped;
    }
    // A PCR on the followed PID shows it is alive, so the others start counting again.
    m_other_pids.clear();
    m_previous = found;
    return result;
}

}  // namespace vemo
