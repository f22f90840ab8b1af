#pragma once

#include <ostream>
#include <string_view>

namespace vemo {

/// Ends a limiter's log lines, so that those of its member classes name the same stream and object.
/// Refers to the limiter's id and does not outlive the limiter.
struct log_tag {
    std::string_view id;
    const void* owner = nullptr;
};

inline std::ostream& operator<<(std::ostream& out, const log_tag& tag)
{
    return out << " id=" << tag.id << " this=" << tag.owner;
}

}  // namespace vemo
