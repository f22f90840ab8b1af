/*
 * Supplies policies from a map of parked ones, from a file, or by copying a default that is read
 * once for the process. Taking a parked policy removes it from the map, so a later caller gets a
 * new one unless it has been parked again. The map and the default have a mutex each, so reading
 * the default file does not hold up parking.
 */
#include "rate_control/policy_cache.h"

#include <utility>

#include "core/common/runtime/immortal.h"

namespace vemo {
namespace {

std::string key_of(const std::string& id, const std::string& file)
{
    return id + "_" + file;
}

}  // namespace

policy_cache& policy_cache::instance()
{
    static immortal<policy_cache> cache;
    return *cache;
}

policy_cache::policy_ptr policy_cache::stream_policy(const std::string& id, const std::string& file,
                                                     const rate_policy_options& options)
{
    if (auto parked = take_cached_policy(id, file, options)) return parked;
    auto policy = std::make_shared<dual_rate_control>(id, options);
    return policy->init(file) ? policy : nullptr;
}

policy_cache::policy_ptr policy_cache::default_policy(const std::string& id, const std::string& file,
                                                      const rate_policy_options& options)
{
    {
        const std::lock_guard lock(m_default_mutex);
        if (!m_default) {
            auto policy = std::make_unique<dual_rate_control>("default", rate_policy_options{.learn = true});
            policy->init(file);
            m_default = std::move(policy);
        }
    }
    // Needs no lock: this thread has just passed through the block above, after which the pointer
    // stays as it is.
    if (!m_default->is_loaded()) return nullptr;

    if (auto parked = take_cached_policy(id, file, options)) return parked;
    auto policy = std::make_shared<dual_rate_control>(id, options);
    policy->assign(*m_default);
    return policy;
}

void policy_cache::park(const std::string& id, const std::string& file, policy_ptr policy)
{
    const std::lock_guard lock(m_parked_mutex);
    m_parked[key_of(id, file)] = std::move(policy);
}

policy_cache::policy_ptr policy_cache::take_cached_policy(const std::string& id, const std::string& file,
                                                          const rate_policy_options& options)
{
    const std::lock_guard lock(m_parked_mutex);
    // The entry leaves the map even when the options differ; that policy is then dropped and the
    // caller makes a new one.
    const auto entry = m_parked.extract(key_of(id, file));
    return entry && entry.mapped()->options() == options ? entry.mapped() : nullptr;
}

}  // namespace vemo
