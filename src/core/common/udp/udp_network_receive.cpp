// UDPNetwork: from a datagram that was read to the handler that takes it. All of it runs on the event loop.

#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_network.h"

namespace vemo {

void UDPNetwork::on_receive_event(receive_event event, int socket_index)
{
    switch (event) {
    case receive_event::no_buffers:
        VEMO_LOG(error, general) << "UDPNetwork::receive" << (m_options.batched_receive ? " multi" : "")
                                 << " - No buffers available; this=" << this;
        break;
    case receive_event::aborted:
        if (!m_options.batched_receive) log_receive_error(log_level::info, asio::error::operation_aborted);
        VEMO_LOG(debug, general) << "UDPNetwork:receive finished. sock=" << socket_index
                                 << " pend=0 this=" << this;
        break;
    case receive_event::socket_failed:
        VEMO_LOG(error, general) << "UDPNetwork::receive - ERROR (socket closed); this=" << this;
        break;
    }
}

void UDPNetwork::log_receive_error(log_level level, const error_code& error) const
{
    VEMO_LOG_AT(level, data_path) << "UDPNetwork::handleReceive - ERROR=" << error.value()
                                  << " msg=" << error.message() << " pend=0 this=" << this;
}

void UDPNetwork::handleReceive(received_datagram datagram)
{
    if (datagram.error) {
        if (m_options.batched_receive) return;
        log_receive_error(log_level::error, datagram.error);
    }
    if (m_finished) return;

    datagram.time.present = true;
    VEMO_LOG(debug, data_path) << "UDPNetwork::handleReceive - timestamp=" << datagram.time.ticks
                               << " size=" << datagram.size << " this=" << this
                               << " end=0 sock=" << datagram.socket_index;
    if (drop_if_truncated(datagram)) return;

    if (const auto single = m_single.find(datagram.sender); single.handler) {
        if (datagram.size != 0) dtls_decrypt_if_needed(single.session, std::move(datagram));
    } else if (!has_accept_handlers()) {
        if (datagram.size == 0) return;
        VEMO_LOG(warning, general) << "UDPNetwork::handleReceive - (client) can't find handler for "
                                   << datagram.sender << "; this=" << this;
    } else if (m_dtls_server) {
        if (!datagram.error) receive_as_dtls_server(std::move(datagram));
    } else if (datagram.error || !drop_if_dtls_only(datagram.sender)) {
        deliver(datagram);
    }
}

bool UDPNetwork::drop_if_truncated(const received_datagram& datagram) const
{
    if (!datagram.truncated()) return false;
    VEMO_LOG(debug, general) << "UDPNetwork::handleReceive - packet too big; size=" << datagram.size
                             << "; this=" << this;
    return true;
}

void UDPNetwork::deliver(const received_datagram& datagram)
{
    auto handler = m_single.find(datagram.sender).handler;
    if (!handler) handler = table_handler(datagram.sender);

    if (handler && datagram.deliver_to(*handler)) {
        VEMO_LOG(debug, general) << "UDPNetwork::handleReceive - handled first ... size=" << datagram.size
                                 << " socket=" << datagram.socket_index << " this=" << this;
    } else if (const auto accept_handlers = m_accept_handlers.load()) {
        datagram.deliver_to(*accept_handlers);
        VEMO_LOG(debug, general) << "UDPNetwork::handleReceive - handled second ... size=" << datagram.size
                                 << " socket=" << datagram.socket_index << " this=" << this;
    } else {
        VEMO_LOG(debug, general) << "UDPNetwork::handleReceive - no handler, ignoring. size=" << datagram.size
                                 << " this=" << this;
    }
}

void UDPNetwork::receive_without_table(received_datagram datagram)
{
    if (drop_if_truncated(datagram)) return;
    const auto session = m_single.find(datagram.sender).session;
    dtls_decrypt_if_needed(session, std::move(datagram));
}

void UDPNetwork::deliver_without_table(const received_datagram& datagram) const
{
    auto handler = m_single.find(datagram.sender).handler;
    if (!handler) handler = m_accept_handlers.load();
    if (handler) datagram.deliver_to(*handler);
}

}  // namespace vemo
