/*
 * Builds the ordered set of a stream's interfaces, either from the host's array or from the
 * machine's own addresses. Both ways keep an empty set, which is a valid answer, apart from
 * nullopt, which is a failure.
 */
#include "interface/tavrel_interface/local_nic.h"

#include "core/common/runtime/addresses.h"
#include "interface/tavrel_interface/arguments.h"

namespace vemo {

std::optional<local_nic_set> copy_local_nics(const vemo_local_nic* nics, std::int32_t count,
                                             const char* function)
{
    local_nic_set copies;
    // A null array ends the loop before its first entry is read.
    for (std::int32_t i = 0; nics && i < count; ++i) {
        const vemo_local_nic& nic = nics[i];
        if (!nic.nic_address) {
            refuse(function, " - nic_address expected.");
            return std::nullopt;
        }
        // Entries that agree in every member collapse into one, while two that differ only in port
        // both stay.
        copies.insert({.nic_address = nic.nic_address,
                       .nic_port = nic.nic_port,
                       .nic_value = static_cast<std::uint32_t>(nic.nic_value),
                       .nic_name = text_or_empty(nic.nic_name),
                       .nic_flag = nic.nic_flag != 0});
    }
    return copies;
}

std::optional<local_nic_set> list_local_nics()
{
    std::vector<std::string> addresses;
    if (!get_local_addresses(addresses)) return std::nullopt;
    local_nic_set nics;
    for (std::string& address : addresses) nics.insert({.nic_address = std::move(address)});
    return nics;
}

}  // namespace vemo
