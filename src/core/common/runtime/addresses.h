#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/runtime/asio.h"

struct ifaddrs;

/// Kinds of IP address, and the addresses of this machine. Usable from any thread.

namespace vemo {

/// 10/8, 172.16/12, 192.168/16 and 169.254/16.
bool is_private_ipv4(const asio::ip::address_v4& address);

/// True for anything but a public unicast address: loopback, multicast, unspecified, private, link-local.
bool is_local_address(const ip_address& address);

/// False, with `endpoint` untouched, for a family other than IPv4 and IPv6.
bool sockaddr_to_endpoint(const sockaddr& address, udp_endpoint& endpoint);

/// The address as text, with an IPv4-mapped one written as plain IPv4.
std::string canonical_text(const ip_address& address);

using interface_addresses = std::map<std::string, std::set<std::string>>;

/// The addresses in `list` that can carry a stream: no tunnels, loopback or link-local ones.
interface_addresses usable_addresses(const ifaddrs* list);

/// Adds this machine's usable addresses by interface name. False when the interfaces cannot be listed.
bool get_interface_addresses(interface_addresses& addresses);

/// Appends this machine's usable addresses, ordered by interface name and then by text.
bool get_local_addresses(std::vector<std::string>& addresses);

}  // namespace vemo
