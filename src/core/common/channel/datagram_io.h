#pragma once

// What the two channels over a `UDPNetwork` have in common. Only their source files include this.

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"

namespace vemo {

class UDPNetwork;
class fragment_list;

/// Whether a receive gave a datagram with a whole header. If not, logs why in the name of `channel`.
bool check_received(const char* channel, const error_code& error, std::size_t size,
                    const buffer_handle& packet);

/// Whether the packet is of that stream. Only the low 16 bits are compared, since some types carry no more.
bool carries_stream_id(const buffer_handle& packet, std::uint32_t ssrc);

/// The packet's stream id, in the width that its type has.
std::uint32_t stream_id_of(const buffer_handle& packet);

/// Sends the fragments as one datagram without allocating. Too many of them are refused, never left out.
bool send_fragments(UDPNetwork& network, const udp_endpoint& remote, int socket_index,
                    const fragment_list& packet, bool dtls);

}  // namespace vemo
