#include "core/common/udp/receive_loop.h"

#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_socket.h"

#include <chrono>

namespace vemo {

namespace {

constexpr std::chrono::seconds no_buffers_pause{1};

}  // namespace

receive_loop::receive_loop(io_context& io_service, std::shared_ptr<owner> network,
                           std::shared_ptr<udp_socket> socket, int socket_index,
                           const datagram_batch::options& batch)
    : m_io_service(io_service),
      m_owner(std::move(network)),
      m_socket(std::move(socket)),
      m_socket_index(socket_index),
      m_batch(batch)
{}

void receive_loop::post_receive()
{
    asio::post(m_io_service, [self = shared_from_this()] { self->receive(); });
}

void receive_loop::receive()
{
    if (!m_batch.fill([this] { return m_owner->get_receive_buffer(); })) return wait_for_buffers();

    const auto error = m_socket->receive(m_batch);
    if (error == asio::error::operation_aborted)
        return m_owner->on_receive_event(receive_event::aborted, m_socket_index);

    // The next step is queued before anything is delivered, so a handler that throws cannot end the loop.
    if (error) {
        wait_for_data();
        if (error != asio::error::would_block && error != asio::error::interrupted)
            m_owner->handleReceive({.error = error, .socket_index = m_socket_index});
        return;
    }
    post_receive();
    for (std::size_t position = 0; position < m_batch.count(); ++position)
        m_owner->handleReceive(m_batch.take(position, m_socket_index));
}

void receive_loop::wait_for_data()
{
    const bool open = m_socket->async_wait_readable([self = shared_from_this()](const auto& error) {
        if (!error) return self->receive();
        const bool aborted = error == asio::error::operation_aborted;
        self->m_owner->on_receive_event(aborted ? receive_event::aborted : receive_event::socket_failed,
                                        self->m_socket_index);
    });
    if (!open) m_owner->on_receive_event(receive_event::aborted, m_socket_index);
}

void receive_loop::wait_for_buffers()
{
    if (m_socket->descriptor() < 0) return m_owner->on_receive_event(receive_event::aborted, m_socket_index);

    auto pause = std::make_shared<timer>(m_io_service);
    pause->expires_after(no_buffers_pause);
    pause->async_wait(
        [self = shared_from_this(), pause](const auto& error) { self->receive_restart(error); });
    m_owner->on_receive_event(receive_event::no_buffers, m_socket_index);
}

void receive_loop::receive_restart(const error_code& error)
{
    if (!error) return receive();
    VEMO_LOG(debug, general) << "UDPNetwork::receive_restart error" << error.message()
                             << " this=" << m_owner.get();
}

}  // namespace vemo
