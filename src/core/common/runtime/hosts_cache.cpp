/*
 * Maps host names to addresses and counts the connections that pin them. get_ip() returns literal
 * addresses directly and answers from the map while an entry is current; otherwise it resolves
 * without the lock and lets store() decide, under the lock, which address counts. A connection can
 * be registered only for a name that get_ip() has resolved before, and each registration needs its
 * matching disconnection, or the entry stays current for good.
 */
#include "core/common/runtime/hosts_cache.h"

#include "core/common/runtime/addresses.h"
#include "core/common/runtime/immortal.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/resolver.h"

namespace vemo {
namespace {

constexpr std::int64_t entry_lifetime_ms = 10'000;

// Literal addresses never enter the map, so the connection counters must pass them over instead of
// reporting a missing host.
bool is_literal(const std::string& host)
{
    error_code error;
    parse_host_literal(host, error);
    return !error;
}

}  // namespace

hosts_cache& hosts_cache::instance()
{
    static immortal<hosts_cache> instance;
    return *instance;
}

bool hosts_cache::entry::is_current() const
{
    // The age of -1 for a connected host keeps its entry current however old it is. Once the last
    // connection goes, the age runs from the look-up, not from the disconnection: an address
    // resolved a minute ago is stale at once.
    return age_ms() < entry_lifetime_ms;
}

std::string hosts_cache::get_ip(const std::string& host)
{
    error_code not_literal;
    const ip_address literal = parse_host_literal(host, not_literal);
    if (!not_literal) return canonical_text(literal);

    std::unique_lock lock(m_mutex);
    if (const auto found = m_hosts.find(host); found != m_hosts.end() && found->second.is_current()) {
        const entry& known = found->second;
        VEMO_LOG(debug, general) << "hosts_cache::get_ip - resolved host found. host=" << host
                                 << " ip=" << known.ip << " connections=" << known.connections
                                 << " age=" << known.age_ms() << " size=" << m_hosts.size();
        return known.ip;
    }
    // Looking up with the mutex held would stall every other caller. Two threads may therefore
    // resolve the same name at once; the first to reach store() with an address wins.
    lock.unlock();
    return store(host, m_resolve(host));
}

std::string hosts_cache::store(const std::string& host, const std::string& new_ip)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_hosts.find(host);
    if (found != m_hosts.end() && found->second.is_current()) {
        // Someone else connected or looked it up meanwhile, and all must use the same address.
        const entry& known = found->second;
        VEMO_LOG(debug, general) << "hosts_cache::get_ip - cached resolving, using old IP. host=" << host
                                 << " ip=" << known.ip << " new_ip=" << new_ip
                                 << " connections=" << known.connections << " age=" << known.age_ms();
        return known.ip;
    }
    // Tested only after the entry, so a failed look-up still yields an address that another thread
    // has stored meanwhile. A failure is not remembered: the next call asks again.
    if (new_ip.empty()) {
        VEMO_LOG(error, general) << "hosts_cache::get_ip - resolving failed. host=" << host;
        return {};
    }
    if (found == m_hosts.end()) {
        VEMO_LOG(debug, general) << "hosts_cache::get_ip - new resolving. host=" << host << " ip=" << new_ip
                                 << " size=" << m_hosts.size();
    } else {
        const entry& stale = found->second;
        VEMO_LOG_AT(stale.ip == new_ip ? log_level::debug : log_level::info, general)
            << "hosts_cache::get_ip - updated resolving. host=" << host << " old_ip=" << stale.ip
            << " ip=" << new_ip << " connections=" << stale.connections << " size=" << m_hosts.size();
    }
    // Replacing the whole entry sets its connections to 0, which loses nothing, since only an
    // entry without connections can be stale.
    m_hosts[host] = {.ip = new_ip, .resolved_at_ms = now_ms()};
    return new_ip;
}

void hosts_cache::reg_connection(const std::string& host)
{
    if (is_literal(host)) return;
    std::lock_guard lock(m_mutex);
    const auto found = m_hosts.find(host);
    // Entries are never erased, so a name that was resolved once is found here even when its
    // address is stale.
    if (found == m_hosts.end()) {
        VEMO_LOG(error, general) << "hosts_cache::reg_connection - host not found in group cache. host: "
                                 << host;
        return;
    }
    const int connections = ++found->second.connections;
    VEMO_LOG(info, general) << "hosts_cache::reg_connection - connection registered. host: " << host
                            << " connections on host: " << connections;
}

void hosts_cache::reg_disconnection(const std::string& host)
{
    if (is_literal(host)) return;
    std::lock_guard lock(m_mutex);
    const auto found = m_hosts.find(host);
    if (found == m_hosts.end()) {
        VEMO_LOG(error, general) << "hosts_cache::reg_disconnection - host not found in group cache. host: "
                                 << host;
        return;
    }
    const int connections = found->second.connections - 1;
    VEMO_LOG(debug, general) << "hosts_cache::reg_disconnection - disconnection registered. host: " << host
                             << " connections on host: " << connections;
    // Held at 0 because a count of -1 would swallow the next connection and let the address expire
    // while in use. The line above logs the count before this correction, so -1 there shows a
    // surplus disconnection.
    found->second.connections = std::max(connections, 0);
}

std::string hosts_cache::do_resolve(const std::string& host)
{
    udp_endpoint endpoint;
    error_code error;
    // Only the address is wanted, hence port 0.
    if (resolve_udp_endpoint(host, 0, endpoint, error)) return canonical_text(endpoint.address());
    VEMO_LOG(error, general) << "hosts_cache::do_resolve - failed resolving " << host << " - "
                             << error.message();
    return {};
}

bool hosts_cache::get_end_point(udp_endpoint& endpoint, const std::string& ip, std::uint16_t port)
{
    if (ip.empty()) {
        VEMO_LOG(error, general) << "hosts_cache::get_end_point - failed to form end point from blank ip";
        return false;
    }
    error_code error;
    // Parses without any look-up, so a host name is an error here. The caller's endpoint is
    // written only on success.
    const ip_address address = asio::ip::make_address(ip, error);
    if (error) {
        VEMO_LOG(error, general) << "hosts_cache::get_end_point - failed to form ip address from " << ip
                                 << " error: " << error.message();
        return false;
    }
    endpoint = {address, port};
    return true;
}

}  // namespace vemo
