#include "sinks/bonded/bonded_sink_sendrecv.h"

#include "core/common/runtime/logger.h"
#include "sinks/bonded/push_sink_bonded_link.h"

namespace vemo {

bonded_sink_sendrecv::bonded_sink_sendrecv(io_context& io) : sendrecv_logic(io)
{
    VEMO_LOG(debug, general) << "push_sink_bonded::bonded_sink_sendrecv::bonded_sink_sendrecv";
}

bonded_sink_sendrecv::~bonded_sink_sendrecv()
{
    VEMO_LOG(debug, general) << "push_sink_bonded::bonded_sink_sendrecv::~bonded_sink_sendrecv";
}

void bonded_sink_sendrecv::set_links(link_list links)
{
    const std::lock_guard lock(m_links_mutex);
    m_links.swap(links);
}

bonded_sink_sendrecv::link_list bonded_sink_sendrecv::links() const
{
    const std::lock_guard lock(m_links_mutex);
    return m_links;
}

bool bonded_sink_sendrecv::send_packet(const buffer_handle& first, const buffer_handle& second,
                                       const buffer_handle& third)
{
    // The wrapper takes one of a datagram's three buffers.
    if (third) {
        VEMO_LOG(fatal, general) << "push_sink_bonded::bonded_sink_sendrecv::send_packet - buffer3 not null";
        return false;
    }
    bool sent = false;
    for (const auto& link : links()) sent |= link->send_control_wrapped(first, second);
    return sent;
}

bool bonded_sink_sendrecv::send_packet(const fragment_list& packet)
{
    bool sent = false;
    for (const auto& link : links()) sent |= link->send_control_list_wrapped(packet);
    return sent;
}

}  // namespace vemo
