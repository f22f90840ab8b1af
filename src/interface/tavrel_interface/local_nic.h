#pragma once

#include <compare>
#include <optional>
#include <set>
#include <string>

#include "vemo.h"

namespace vemo {

/// One local interface of a stream: the library's own copy of a vemo_local_nic. The order of the members is
/// the order of the links.
struct local_nic {
    std::string nic_address;
    std::uint16_t nic_port = 0;
    /// The link's highest bitrate, or 0.
    std::uint32_t nic_value = 0;
    /// The device, or empty.
    std::string nic_name;
    /// A backup link.
    bool nic_flag = false;

    auto operator<=>(const local_nic&) const = default;
};

using local_nic_less = std::less<local_nic>;
using local_nic_set = std::set<local_nic, local_nic_less>;

/// A null array or a negative count is no interfaces. Nothing, with an error line that names `function`,
/// when an entry has no address.
std::optional<local_nic_set> copy_local_nics(const vemo_local_nic* nics, std::int32_t count,
                                             const char* function);

/// One entry for each usable address of this machine; nothing when they cannot be listed.
std::optional<local_nic_set> list_local_nics();

}  // namespace vemo
