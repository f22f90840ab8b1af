#pragma once

#include <string>

namespace vemo {

struct credentials {
    std::string user;
    /// The password.
    std::string session;
};

/// Sets the process-wide credentials for streams and uploads that name none. Any thread.
void set_global_credentials(credentials global);

/// The credentials of a stream or an upload: its own where they are not null, else the process-wide ones,
/// else a user made from the machine's name. Warnings name `function`. Any thread.
credentials select_credentials(const char* user, const char* session, const char* function);

}  // namespace vemo
