/*
 * Answers questions about a recording by scanning its lists afresh on each call.
 */
#include "support/rig/recording.h"

#include <algorithm>

namespace vemo::rig {

const session_record& recording::session() const
{
    // Static, so the reference stays valid after the call when there is no session.
    static const session_record none;
    return sessions.empty() ? none : sessions.back();
}

std::vector<control_message> recording::messages_with(std::uint32_t id) const
{
    std::vector<control_message> found;
    std::ranges::copy_if(messages, std::back_inserter(found),
                         [&](const auto& each) { return each.id == id; });
    return found;
}

std::size_t recording::count(int type) const
{
    return std::ranges::count(datagrams, type, &datagram_record::type);
}

bool recording::wire_contains(byte_view marker) const
{
    // Each datagram is searched alone, so a marker split across two isn't found. An empty marker
    // gives false, as its match is empty too.
    return std::ranges::any_of(
        datagrams, [&](const auto& each) { return !std::ranges::search(each.data, marker).empty(); });
}

bool recording::wire_contains(std::string_view marker) const
{
    return wire_contains(bytes(marker.begin(), marker.end()));
}

}  // namespace vemo::rig
