// UDPNetwork: sending. It runs on the caller's thread, and for every media packet.

#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_handler.h"
#include "core/common/udp/handlers_map.h"
#include "core/common/udp/udp_network.h"

#include <array>

namespace vemo {

bool UDPNetwork::send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls)
{
    if (m_finished) return true;
    return dtls || m_dtls_only ? send_encrypted(endpoint, socket_index, ranges)
                               : send_plain(endpoint, socket_index, ranges);
}

bool UDPNetwork::send_parts(const udp_endpoint& endpoint, int socket_index, const buffer_handle& first,
                            const buffer_handle& second, const buffer_handle& third, bool dtls)
{
    std::array<byte_view, 3> ranges;
    std::size_t count = 0;
    for (const buffer_handle* part : {&first, &second, &third})
        if (*part && part->size() != 0) ranges[count++] = part->bytes();
    return send(endpoint, socket_index, {ranges.data(), count}, dtls);
}

bool UDPNetwork::send_plain(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges)
{
    const auto error = m_sockets.send_to(socket_index, endpoint, ranges);
    if (!error || !*error) return true;

    VEMO_LOG(debug, general) << "UDPNetwork::send - sync send failed. e=" << error->value()
                             << " msg=" << error->message() << " to=" << endpoint.address()
                             << " port=" << endpoint.port() << " this=" << this;
    return false;
}

bool UDPNetwork::send_encrypted(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges)
{
    const auto session = get_dtls_handler(endpoint);
    if (!session && m_dtls_server) {
        VEMO_LOG(error, data_path) << "UDPNetwork::send - dtls is set, but handler not found for destination "
                                   << endpoint.address() << " this=" << this;
    }
    // The caller believes that this flow is protected, so there is no falling back to the clear.
    if (!session || !session->is_established()) return false;

    const auto record = session->handle_send(ranges);
    if (!record) {
        VEMO_LOG(warning, general)
            << "UDPNetwork::send - can't send bytes. probably due to not completed DTLS hand shake. this="
            << this;
        return false;
    }
    const byte_view bytes = record.bytes();
    return send_plain(endpoint, socket_index, {&bytes, 1});
}

bool UDPNetwork::simple_async_send(const udp_endpoint& endpoint, int socket_index,
                                   const buffer_handle& buffer, std::size_t skip)
{
    if (m_finished) return true;
    if (!buffer) {
        VEMO_LOG(error, general)
            << "UDPNetwork::simple_async_send - failed due to NULL buffer in parameter. this=" << this;
        return false;
    }

    const auto error = send_buffer(endpoint, socket_index, buffer, skip);
    if (!error) {
        VEMO_LOG(error, general) << "UDPNetwork::simple_async_send - failed, unexpected socket index: "
                                 << socket_index << " sockets so far: " << m_sockets.size()
                                 << " this=" << this;
    } else if (*error) {
        VEMO_LOG(debug, general) << "UDPNetwork::simple_async_send failed. Error=" << error->value() << " "
                                 << error->message() << " this=" << this;
    }
    return error && !*error;
}

std::optional<error_code> UDPNetwork::send_buffer(const udp_endpoint& endpoint, int socket_index,
                                                  const buffer_handle& buffer, std::size_t skip) const
{
    if (skip > buffer.size()) return asio::error::invalid_argument;
    const byte_view bytes = buffer.bytes().subspan(skip);
    return m_sockets.send_to(socket_index, endpoint, {&bytes, 1});
}

void UDPNetwork::handle_simple_send(const error_code& error, const udp_endpoint& endpoint)
{
    if (!error || m_finished || m_maps.empty()) return;
    VEMO_LOG(debug, general) << "UDPNetwork::handle_simple_send: Error - " << error.value() << " - "
                             << error.message() << " this=" << this;
    report_send_failure(endpoint);
}

void UDPNetwork::handle_scattered_send(const error_code& error, const udp_endpoint& endpoint)
{
    if (!error || m_finished || m_maps.empty()) return;
    VEMO_LOG(debug, general) << "UDPNetwork::handle_scattered_send - Error=" << error.value()
                             << " msg=" << error.message() << " this=" << this;
    if (find_entry(endpoint)) return report_send_failure(endpoint);
    VEMO_LOG(debug, general) << "UDPNetwork::handle_scattered_send - didn't find ep " << endpoint
                             << " this=" << this;
}

void UDPNetwork::report_send_failure(const udp_endpoint& endpoint) const
{
    if (const auto handler = table_handler(endpoint)) handler->report_send_failure();
}

}  // namespace vemo
