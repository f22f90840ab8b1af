#pragma once

#include <map>

#include "ts/source/pcr_continuity.h"

namespace vemo {

/// The first PCR in the whole packets of a buffer, which may follow an RTP header. A `pid` of 0 stands for
/// any.
std::optional<pcr_position> find_pcr(byte_view buffer, std::uint16_t pid);

/// Follows the one PID whose PCRs pace a stream, and tells where its clock breaks.
/// Owned by a pcr_smoother and used under its mutex.
class pcr_follower {
public:
    enum class verdict {
        continues,
        /// It is on a PID that is not being followed.
        foreign,
        /// It went back, stood still, wrapped, or leapt by four seconds or more.
        jumped,
        /// The followed PID has fallen silent, and this one is followed from now on.
        pid_changed,
    };

    verdict follow(const pcr_position& found);

    /// The last PCR on the followed PID.
    const std::optional<pcr_position>& previous() const { return m_previous; }

private:
    std::optional<pcr_position> m_previous;
    /// The first PCR of each other PID since the last one on the followed PID.
    std::map<std::uint16_t, std::int64_t> m_other_pids;
};

}  // namespace vemo
