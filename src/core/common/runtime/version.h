#pragma once

namespace vemo {

constexpr int version_major()
{
    return 1;
}

constexpr int version_minor()
{
    return 16;
}

constexpr int version_patch()
{
    return 12;
}

/// Also travels in the header of control messages.
constexpr int version_build()
{
    return 45162;
}

constexpr const char* version_string()
{
    return "1.16.12.45162 Linux 64-bit";
}

}  // namespace vemo
