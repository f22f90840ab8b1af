/*
 * Turns a host into an endpoint, trying it as a literal address first and asking the system's
 * resolver only when that fails. The UDP and TCP functions share one template, which differs only
 * in the protocol's types.
 */
#include "core/common/runtime/resolver.h"

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

template <class Protocol>
bool resolver_impl(const std::string& host, std::uint16_t port, typename Protocol::endpoint& endpoint,
                   error_code& error)
{
    endpoint = {parse_host_literal(host, error), port};
    if (!error) return true;

    io_context io;
    typename Protocol::resolver resolver(io);
    // Blocks here, so the local io_context is never run. The call also replaces the error left by
    // the failed parse.
    const auto entries = resolver.resolve(host, "", asio::ip::resolver_base::flags{}, error);
    if (error || entries.empty()) return false;

    // Only the address is taken: the lookup named no service, so the entry's own port is not the
    // caller's.
    endpoint.address(entries.begin()->endpoint().address());
    // The remaining addresses are logged but not tried.
    for (auto other = std::next(entries.begin()); other != entries.end(); ++other) {
        const ip_address address = other->endpoint().address();
        VEMO_LOG(info, general) << "resolver_impl - resolved " << (address.is_v4() ? "v4" : "v6")
                                << " address " << address;
    }
    return true;
}

}  // namespace

ip_address parse_host_literal(const std::string& host, error_code& error)
{
    return asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, error);
}

bool resolve_udp_endpoint(const std::string& host, std::uint16_t port, udp_endpoint& endpoint,
                          error_code& error)
{
    return resolver_impl<asio::ip::udp>(host, port, endpoint, error);
}

bool resolve_tcp_endpoint(const std::string& host, std::uint16_t port, tcp_endpoint& endpoint,
                          error_code& error)
{
    return resolver_impl<asio::ip::tcp>(host, port, endpoint, error);
}

}  // namespace vemo
