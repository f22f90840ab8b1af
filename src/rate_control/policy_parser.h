#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rate_control/policy_settings.h"

// Reads and checks rate-policy files. These functions keep no state, accept any input and do not throw over
// it: a file that cannot be used gives an error line and no result.

namespace vemo {

/// Names a policy in the log.
struct policy_origin {
    std::string path;
    std::string id;
};

std::optional<policy_settings> parse_policy_file(const policy_origin& origin);

std::optional<policy_settings> parse_policy_text(std::string_view text, const policy_origin& origin);

}  // namespace vemo
