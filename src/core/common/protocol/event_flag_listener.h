#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vemo {

class data_sink;
class data_source;

/// An optional observer of the event flags of a sink or source, which does not own it. Calls come on the
/// thread that changed the flag.
class event_flag_listener {
public:
    virtual ~event_flag_listener() = default;

    virtual void on_source_flag_set(const std::shared_ptr<data_source>&, std::uint32_t /*bit*/) {}
    virtual void on_sink_flag_set(const std::shared_ptr<data_sink>&, std::uint32_t /*bit*/) {}
    virtual void on_source_flag_cleared(const std::shared_ptr<data_source>&, std::uint32_t /*bit*/) {}
    virtual void on_sink_flag_cleared(const std::shared_ptr<data_sink>&, std::uint32_t /*bit*/) {}

    /// The source could not map its PIDs.
    virtual void on_source_error(const std::shared_ptr<data_source>&, const std::string& /*text*/) {}
};

}  // namespace vemo
