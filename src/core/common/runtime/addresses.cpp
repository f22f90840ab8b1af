#include "core/common/runtime/addresses.h"

#include <ifaddrs.h>

#include <cstring>

namespace vemo {
namespace {

bool is_link_local(const asio::ip::address_v4& address)
{
    const auto octet = address.to_bytes();
    return octet[0] == 169 && octet[1] == 254;
}

asio::ip::address_v4 unmapped(const asio::ip::address_v6& address)
{
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address);
}

bool is_usable(const ip_address& address)
{
    if (address.is_loopback()) return false;
    if (address.is_v4()) return !is_link_local(address.to_v4());
    const auto v6 = address.to_v6();
    return !v6.is_link_local() && !(v6.is_v4_mapped() && unmapped(v6).is_loopback());
}

}  // namespace

bool is_private_ipv4(const asio::ip::address_v4& address)
{
    const auto octet = address.to_bytes();
    return octet[0] == 10 || (octet[0] == 172 && octet[1] >= 16 && octet[1] <= 31) ||
           (octet[0] == 192 && octet[1] == 168) || is_link_local(address);
}

bool is_local_address(const ip_address& address)
{
    if (address.is_loopback() || address.is_multicast() || address.is_unspecified()) return true;
    if (address.is_v4()) return is_private_ipv4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return unmapped(v6).is_loopback() || is_private_ipv4(unmapped(v6));
    const auto byte = v6.to_bytes();
    return byte[0] == 0xfd || (byte[0] == 0xfe && byte[1] == 0x80);
}

bool sockaddr_to_endpoint(const sockaddr& address, udp_endpoint& endpoint)
{
    if (address.sa_family != AF_INET && address.sa_family != AF_INET6) return false;
    std::memcpy(endpoint.data(), &address,
                address.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return true;
}

std::string canonical_text(const ip_address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return unmapped(address.to_v6()).to_string();
    return address.to_string();
}

interface_addresses usable_addresses(const ifaddrs* list)
{
    interface_addresses addresses;
    for (; list; list = list->ifa_next) {
        udp_endpoint endpoint;
        if (std::strstr(list->ifa_name, "tun") || !list->ifa_addr) continue;
        if (!sockaddr_to_endpoint(*list->ifa_addr, endpoint) || !is_usable(endpoint.address())) continue;
        addresses[list->ifa_name].insert(endpoint.address().to_string());
    }
    return addresses;
}

bool get_interface_addresses(interface_addresses& addresses)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (auto& [name, texts] : usable_addresses(list)) addresses[name].merge(texts);
    return true;
}

bool get_local_addresses(std::vector<std::string>& addresses)
{
    interface_addresses by_interface;
    if (!get_interface_addresses(by_interface)) return false;
    for (const auto& [name, texts] : by_interface)
        addresses.insert(addresses.end(), texts.begin(), texts.end());
    return true;
}

}  // namespace vemo
