#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rate_control/dual_rate_control.h"

namespace vemo {

/// Hands limiters their policies and keeps them between connections, so that a stream goes on learning where
/// it stopped. It also holds the default policy. One for the process; any thread may call it.
class policy_cache {
public:
    using policy_ptr = std::shared_ptr<dual_rate_control>;

    static policy_cache& instance();

    /// The policy parked for this stream and file, or else one read from the file. Null when it does not
    /// load.
    policy_ptr stream_policy(const std::string& id, const std::string& file,
                             const rate_policy_options& options);

    /// The policy parked for this stream and file, or else a copy of the default policy. The first call reads
    /// that from its `file`; when this fails, every call gives null.
    policy_ptr default_policy(const std::string& id, const std::string& file,
                              const rate_policy_options& options);

    void park(const std::string& id, const std::string& file, policy_ptr policy);

private:
    /// Removes the parked policy, and returns it if it was made with the same options.
    policy_ptr take_cached_policy(const std::string& id, const std::string& file,
                                  const rate_policy_options& options);

    std::mutex m_parked_mutex;
    std::map<std::string, policy_ptr> m_parked;

    std::mutex m_default_mutex;
    std::unique_ptr<const dual_rate_control> m_default;  ///< Never changes once it is set.
};

}  // namespace vemo
