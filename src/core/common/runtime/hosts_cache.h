#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/common/runtime/asio.h"

namespace vemo {

/// Remembers one address for each host name, so that all links of a stream reach the same server. A name is
/// looked up again only when nobody is connected to it and its address is ten seconds old.
/// One for the process; usable from any thread. Look-ups block the caller, but not the other callers.
class hosts_cache {
public:
    /// From a name to its address as text, or to an empty text.
    using lookup = std::function<std::string(const std::string& host)>;

    static hosts_cache& instance();

    explicit hosts_cache(lookup resolve = do_resolve) : m_resolve(std::move(resolve)) {}

    /// The address to use for `host`; empty when it cannot be resolved.
    std::string get_ip(const std::string& host);
    void reg_connection(const std::string& host);
    void reg_disconnection(const std::string& host);

    /// Asks the system, whatever the cache holds.
    static std::string do_resolve(const std::string& host);
    /// False when `ip` is not a literal address.
    static bool get_end_point(udp_endpoint& endpoint, const std::string& ip, std::uint16_t port);

private:
    struct entry {
        std::string ip;
        int connections = 0;
        std::int64_t resolved_at_ms = 0;

        /// -1 while the host is connected to, when its age does not matter.
        std::int64_t age_ms() const { return connections > 0 ? -1 : now_ms() - resolved_at_ms; }
        bool is_current() const;
    };

    std::string store(const std::string& host, const std::string& new_ip);

    const lookup m_resolve;
    std::mutex m_mutex;
    std::map<std::string, entry> m_hosts;
};

}  // namespace vemo
