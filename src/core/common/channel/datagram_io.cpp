/*
 * Helpers for channels that move datagrams through a `UDPNetwork`: they vet what a receive
 * delivered, read the stream id in a packet's header and hand a list of fragments to the network
 * as one send. The two readers of the stream id check no size themselves, so they are for packets
 * that have passed `check_received`.
 */
#include "core/common/channel/datagram_io.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_network.h"
#include "core/common/udp/udp_socket.h"

namespace vemo {
namespace {

constexpr std::size_t stream_id_offset = 8;

}  // namespace

bool check_received(const char* channel, const error_code& error, std::size_t size,
                    const buffer_handle& packet)
{
    if (error) {
        VEMO_LOG(warning, general) << channel << "::handleReceive - error = " << error.message()
                                   << " size = " << size;
        return false;
    }
    if (!packet) {
        VEMO_LOG(warning, general) << channel
                                   << "::handleReceive - buffer is null. error=" << error.message();
        return false;
    }
    if (packet.size() < packet_header_size) {
        VEMO_LOG(debug, general) << channel << "::handleReceive - buffer too small";
        return false;
    }
    return true;
}

bool carries_stream_id(const buffer_handle& packet, std::uint32_t ssrc)
{
    // With an ssrc of 0x00012345 only 0x2345 is compared, so a packet of stream 0x00022345 would
    // match as well.
    return load_le<std::uint16_t>(packet.data() + stream_id_offset) == static_cast<std::uint16_t>(ssrc);
}

std::uint32_t stream_id_of(const buffer_handle& packet)
{
    const std::uint8_t* field = packet.data() + stream_id_offset;
    return has_short_stream_id(packet_type_of(packet.data())) ? load_le<std::uint16_t>(field)
                                                              : load_le<std::uint32_t>(field);
}

bool send_fragments(UDPNetwork& network, const udp_endpoint& remote, int socket_index,
                    const fragment_list& packet, bool dtls)
{
    std::array<byte_view, udp_socket::max_ranges> ranges;
    // This has to come before the transform, which would otherwise write past the end of the fixed
    // array.
    if (packet.count() > ranges.size()) return false;
    std::ranges::transform(packet, ranges.begin(), &fragment::bytes);
    return network.send(remote, socket_index, std::span(ranges).first(packet.count()), dtls);
}

}  // namespace vemo
