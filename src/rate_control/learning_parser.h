#pragma once

#include "rate_control/policy_document.h"
#include "rate_control/policy_parser.h"

namespace vemo {

/// Reads the reward and learning keys into `settings`, whose states and actions are already there. They are
/// optional: the first one that is missing or wrong ends the reading, and those after it keep their defaults.
/// A value table is left in `settings` only when learning with it is safe.
void parse_learning(const policy_document& document, const policy_origin& origin, policy_settings& settings);

}  // namespace vemo
