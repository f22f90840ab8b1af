#include "core/common/udp/multicast_settings.h"

#include "core/common/runtime/logger.h"

#include <strings.h>

namespace vemo {

namespace {

/// "localhost" and the empty text mean the loopback and the unspecified address of the family of `like`.
ip_address parse_address(const std::string& text, const ip_address& like, error_code& error)
{
    using asio::ip::address_v4;
    using asio::ip::address_v6;

    if (text.empty()) return like.is_v6() ? ip_address(address_v6::any()) : address_v4::any();
    if (::strcasecmp(text.c_str(), "localhost") == 0)
        return like.is_v6() ? ip_address(address_v6::loopback()) : address_v4::loopback();
    return asio::ip::make_address(text, error);
}

}  // namespace

std::optional<multicast_addresses> multicast_addresses::parse(const multicast_settings& settings)
{
    multicast_addresses parsed;
    error_code error;

    if (!settings.group.empty()) parsed.group = asio::ip::make_address(settings.group, error);
    if (error) {
        VEMO_LOG(error, general) << "MulticastNetwork::add_socket - bad multicast address provided ("
                                 << settings.group << "), ec = " << error.message();
        return std::nullopt;
    }

    parsed.local = parse_address(settings.local_address, parsed.group, error);
    if (error) {
        VEMO_LOG(error, general) << "MulticastNetwork::add_socket - bad local ip provided ("
                                 << settings.local_address << "), ec = " << error.message();
        return std::nullopt;
    }
    if (!settings.group.empty() && parsed.group.is_v6() != parsed.local.is_v6()) {
        VEMO_LOG(error, general) << "MulticastNetwork::add_socket - conflicting address settings "
                                 << settings.group << "@" << settings.local_address;
        return std::nullopt;
    }

    if (!settings.source.empty()) parsed.source = parse_address(settings.source, parsed.local, error);
    if (error) {
        VEMO_LOG(error, general) << "MulticastNetwork::add_socket - failed to convert string to multicast ip "
                                    "address (multicast source) - ec = "
                                 << error.message();
        return std::nullopt;
    }
    return parsed;
}

}  // namespace vemo
