#pragma once

#include "core/common/runtime/logger.h"
#include "support/log_lines.h"

namespace vemo::test {

/// Collects what the layers under test log while it lives.
class log_capture : public log_lines {
public:
    explicit log_capture(log_level threshold = log_level::debug)
    {
        logger::instance().configure(static_cast<int>(threshold), collect, static_cast<log_lines*>(this));
    }

    ~log_capture()
    {
        logger::instance().configure(
            log_off, [](void*, int, const char*) {}, nullptr);
    }
};

}  // namespace vemo::test
