#pragma once

/// What every exported function does at the border to the host: check what comes in, and let no exception
/// out.

#include <exception>
#include <string>

#include "core/common/runtime/always_inline.h"
#include "core/common/runtime/logger.h"
#include "vemo.h"

namespace vemo {

/// Runs the body of an exported function, and turns an exception into VEMO_ERROR.
template <class Body>
VEMO_ALWAYS_INLINE vemo_result guarded(const char* function, Body&& body)
{
    try {
        return body();
    } catch (const std::exception& error) {
        VEMO_LOG(error, general) << function << " - caught exception " << error.what();
    } catch (...) {
        VEMO_LOG(error, general) << function << " - caught unknown exception.";
    }
    return VEMO_ERROR;
}

/// Writes an error line and returns `result`.
template <class... Parts>
vemo_result fail_with(vemo_result result, const Parts&... parts)
{
    if (log_enabled(log_level::error, log_category::general))
        (log_line(log_level::error, log_category::general).stream() << ... << parts);
    return result;
}

/// Writes an error line and returns VEMO_INVALID_ARGUMENT.
template <class... Parts>
vemo_result refuse(const Parts&... parts)
{
    return fail_with(VEMO_INVALID_ARGUMENT, parts...);
}

/// Writes an address to a log line as bare hexadecimal digits.
class hex_address {
public:
    template <class T>
    explicit hex_address(T* pointer) : m_value(reinterpret_cast<std::uintptr_t>(pointer))
    {}

    friend std::ostream& operator<<(std::ostream& out, hex_address address)
    {
        return out << std::hex << address.m_value << std::dec;
    }

private:
    std::uintptr_t m_value;
};

inline std::string text_or_empty(const char* text)
{
    return text ? text : "";
}

/// Copies a host's text, up to its terminating zero, to `out`. It fails with an error line when the text is
/// null, when `length` is negative, or when its first `length` characters exceed a `max` other than 0.
bool check_string_argument(const char* text, std::int32_t length, std::int32_t max, std::string& out,
                           const char* function, const char* argument);

}  // namespace vemo
