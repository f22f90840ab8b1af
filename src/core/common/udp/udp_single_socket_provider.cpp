/*
 * Opens a UDP socket for one provider alone and hands it to the shared `m_socket` wrapper.
 * `Create` lets a `socket_opener` choose the address, open and bind, and adopts the result only if
 * both steps succeeded; `release` shuts it down and closes it.
 */
#include "core/common/udp/udp_single_socket_provider.h"

#include "core/common/runtime/logger.h"
#include "core/common/udp/socket_opener.h"

namespace vemo {

UDPSingleSocketProvider::UDPSingleSocketProvider(io_context& io_service) : UDPSocketProvider(io_service)
{
    VEMO_LOG(debug, general) << "UDPSingleSocketProvider::UDPSingleSocketProvider() objcount="
                             << m_live.count();
}

UDPSingleSocketProvider::~UDPSingleSocketProvider()
{
    VEMO_LOG(debug, general) << "UDPSingleSocketProvider::~UDPSingleSocketProvider() objcount="
                             << m_live.others();
    // Whoever holds `get_socket_ptr()` keeps the wrapper alive, so the socket must be closed here
    // explicitly.
    release();
}

bool UDPSingleSocketProvider::Create(const socket_settings& settings)
{
    VEMO_LOG(debug, general) << "UDPSingleSocketProvider::Create_socket local_ip=" << settings.local_ip
                             << " remote_ip=" << settings.remote_ip << " device=" << settings.device
                             << " local_port=" << settings.local_port;

    socket_opener opener(m_io_service, settings,
                         {.log_name = "UDPSingleSocketProvider::Create", .log_steps = true});
    const bool bound = opener.choose_local_endpoint() && opener.open_and_bind();
    // Stored before the early return, so a failed attempt leaves its reason in `open_error()`.
    m_open_error = opener.error();
    if (!bound) return false;

    m_local_endpoint = opener.local_endpoint();
    m_socket->adopt(opener.take_socket());
    return true;
}

void UDPSingleSocketProvider::release()
{
    m_socket->shutdown_and_close();
}

}  // namespace vemo
