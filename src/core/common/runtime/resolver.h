#pragma once

#include <string>

#include "core/common/runtime/asio.h"

/// From a host name or a literal address to an endpoint. Usable from any thread; a name blocks the caller
/// for as long as the system's resolver takes.

namespace vemo {

/// Parses a literal IPv4 or IPv6 address; "localhost" counts as 127.0.0.1.
ip_address parse_host_literal(const std::string& host, error_code& error);

/// Takes the first address that the system returns. On failure `endpoint` is 0.0.0.0 with the port.
bool resolve_udp_endpoint(const std::string& host, std::uint16_t port, udp_endpoint& endpoint,
                          error_code& error);
bool resolve_tcp_endpoint(const std::string& host, std::uint16_t port, tcp_endpoint& endpoint,
                          error_code& error);

}  // namespace vemo
