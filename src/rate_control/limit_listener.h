#pragma once

#include <cstdint>

namespace vemo {

/// Implemented by the owner of a limiter, to make the encoder and the FEC follow each new limit.
/// Called on the worker thread from limiter::update and limiter::decay_limit, under the owner's sink mutex.
class limit_listener {
public:
    /// `bitrate_limit` is in bits/s. `overhead` is the FEC overhead in percent that the limiter proposes; it
    /// continues from whatever the listener leaves there. `had_drops` says that packets stayed missing.
    virtual void on_limit_updated(std::uint64_t bitrate_limit, int& overhead, bool had_drops) = 0;

protected:
    ~limit_listener() = default;
};

}  // namespace vemo
