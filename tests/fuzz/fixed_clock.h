#pragma once

#include "support/manual_clock.h"

namespace vemo::fuzz {

/// A frozen clock that always starts at the same time, so that an input always takes the same course.
class fixed_clock : public test::manual_clock {
public:
    fixed_clock() { advance(1h - clock::now().time_since_epoch()); }
};

}  // namespace vemo::fuzz
