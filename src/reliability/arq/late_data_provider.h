#pragma once

#include "core/common/runtime/buffer_handle.h"

#include <cstdint>

namespace vemo {

struct late_data {
    bool ok = false;
    buffer_handle header{};  ///< Empty when the packet starts with room for its own.
    buffer_handle packet{};
};

/// Produces an earlier packet of an upload again, so that sent packets need not be kept.
/// Called on the upload's worker.
class late_data_provider {
public:
    virtual late_data give_late_data(uint32_t sequence) = 0;

protected:
    ~late_data_provider() = default;
};

}  // namespace vemo
