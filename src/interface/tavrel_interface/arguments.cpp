/*
 * Checks a text argument from the host and either copies it out or logs why it was refused.
 */
#include "interface/tavrel_interface/arguments.h"

#include <algorithm>
#include <cstring>

namespace vemo {

bool check_string_argument(const char* text, std::int32_t length, std::int32_t max, std::string& out,
                           const char* function, const char* argument)
{
    const char* fault = nullptr;
    if (!text)
        fault = " expected.";
    else if (length < 0)
        fault = " length is negative.";
    else if (max != 0 && strnlen(text, std::min(length, max + 1)) > static_cast<std::size_t>(max))
        fault = " is too int.";

    if (fault)
        refuse(function, " - ", argument, fault);
    else
        out = text;
    return !fault;
}

}  // namespace vemo
