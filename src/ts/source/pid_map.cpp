/*
 * Turns a PID mapping error and its two PIDs into one line of text. Both PIDs are formatted first
 * by a local helper, then a switch picks the sentence and puts in the PID that the error concerns,
 * if it concerns one.
 */
#include "ts/source/pid_map.h"

#include <cstdio>

namespace vemo {
namespace {

std::string pid_text(std::int32_t pid)
{
    // Only the low 16 bits count. -1 becomes 0xFFFF, whose top bit marks it as unknown, and 40000
    // reads as unknown for the same reason. 256 gives "0x0100 (256)".
    const unsigned value = static_cast<std::uint16_t>(pid);
    if (value & 0x8000) return "Unknown";
    // The sample literal sizes the array for the longest 16-bit value, terminating null included.
    char text[sizeof "0xFFFF (65535)"];
    std::snprintf(text, sizeof text, "0x%04X (%u)", value, value);
    return text;
}

}  // namespace

std::string pid_map_error_text(pid_map_error error, std::int32_t source_pid, std::int32_t target_pid)
{
    const std::string source = pid_text(source_pid);
    const std::string target = pid_text(target_pid);

    using enum pid_map_error;
    switch (error) {
    // Leaves the switch for the empty string at the end, where a value outside the enumeration
    // also arrives.
    case none: break;
    case empty_pat: return "PAT Table is empty";
    case empty_pmt: return "PMT Table is empty";
    case pcr_pid_removed: return "Can't remove PCR PID " + source;
    case target_exists: return "Target PID " + target + " already exist in stream";
    case target_mapped_twice: return "Target PID " + target + " was mapped more than once";
    case target_reserved: return "PID " + target + " is reserved and cannot be used as target";
    case foreign_program: return "Source PID " + source + " detected on foreign program";
    case unknown_program_with_specific:
        return "Unknown Program rule used along with specific Program rule(s)";
    case unknown_program_in_mpts: return "Unknown Program rule in MPTS stream";
    case unknown_program_without_program:
        return "Unknown Program rule used but no program detected in PAT table";
    case invalid_target: return "PID " + source + " mapped to invlalid target PID " + target;
    case no_video_for_pcr: return "Failed to match PCR PID to video PID. No video PID detected";
    case video_for_pcr_removed: return "Failed to match PCR PID to video PID. Video PID removed";
    case pat_generation: return "Failed to generate PAT table";
    case pmt_generation: return "Failed to generate PMT table";
    case duplicate_program: return "Duplicate program number in PAT table";
    case waiting_for_pmt: return "Waiting for PMT table to be parsed";
    case pmt_pid_removed: return "PMT PID marked to remove/null";
    case no_pcr_pid: return "No PCR PID in PMT table";
    case pcr_on_other_stream:
        return "Can't match PCR to video PID. PCR is carried by a non video ES. Use PID-MAP source";
    }
    return {};
}

}  // namespace vemo
