#pragma once

#include <cstdint>
#include <map>
#include <string>

/// How a source talks to a component that moves its stream to other PIDs.

namespace vemo {

enum class pid_map_error {
    none = 0,
    empty_pat = 1,
    empty_pmt = 2,
    pcr_pid_removed = 3,
    target_exists = 4,
    target_mapped_twice = 5,
    target_reserved = 6,
    foreign_program = 7,
    unknown_program_with_specific = 8,
    unknown_program_in_mpts = 9,
    unknown_program_without_program = 10,
    invalid_target = 11,
    no_video_for_pcr = 12,
    video_for_pcr_removed = 13,
    pat_generation = 14,
    pmt_generation = 15,
    duplicate_program = 16,
    waiting_for_pmt = 17,
    pmt_pid_removed = 18,
    no_pcr_pid = 19,
    pcr_on_other_stream = 20,
};

/// The error in words; empty for an unknown one. A negative PID reads as "Unknown".
std::string pid_map_error_text(pid_map_error error, std::int32_t source_pid, std::int32_t target_pid);

/// Target PIDs by source PID.
using pid_mapping = std::map<std::uint16_t, std::uint16_t>;

class pid_map_error_receiver {
public:
    virtual ~pid_map_error_receiver() = default;

    /// `none` withdraws the last error's text.
    virtual void set_pid_map_error(pid_map_error error, std::int32_t source_pid, std::int32_t target_pid) = 0;
};

/// Shared with the source, which may call it from any thread.
class pid_map_provider {
public:
    virtual ~pid_map_provider() = default;

    /// Fills the empty mapping. The source passes the result on to whoever asked.
    virtual std::int32_t get_pid_map(pid_mapping& /*mapping*/) { return 0; }
    /// The provider does not own the receiver.
    virtual void set_error_receiver(pid_map_error_receiver* /*receiver*/) {}
};

}  // namespace vemo
