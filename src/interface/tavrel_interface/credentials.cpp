/*
 * Keeps one process-wide set of credentials behind a mutex and merges it with what a stream or an
 * upload brings itself.
 */
#include "interface/tavrel_interface/credentials.h"

#include <mutex>

#include "core/common/runtime/immortal.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/system.h"

namespace vemo {
namespace {

constinit std::mutex global_mutex;

credentials& global_credentials()
{
    static immortal<credentials> global;
    return *global;
}

}  // namespace

void set_global_credentials(credentials global)
{
    std::lock_guard lock(global_mutex);
    global_credentials() = std::move(global);
}

credentials select_credentials(const char* user, const char* session, const char* function)
{
    // Works on a copy, so the lock is not held while logging or asking for the host name.
    std::unique_lock lock(global_mutex);
    credentials selected = global_credentials();
    lock.unlock();

    // User and password are replaced independently: a call with only a password combines it with
    // the global user.
    if (session) selected.session = session;
    if (user) {
        selected.user = user;
    } else if (!selected.user.empty()) {
        VEMO_LOG(warning, general) << function << " - stream credentials not configured, using global";
    } else {
        VEMO_LOG(warning, general) << function << " - credentials not configured, using machine name";
        selected.user = "QV_" + get_host_name();
    }
    return selected;
}

}  // namespace vemo
