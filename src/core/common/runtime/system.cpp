/*
 * Reads the host name, names threads and tests names against path rules; the file-name test runs
 * the location test first, so a rule added there binds both.
 */
#include "core/common/runtime/system.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace vemo {
namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view white_space = " \t\n\v\f\r";
    // For blank text the first search gives npos, which min turns into the full length; the second
    // search gives npos too, and npos + 1 wraps to 0, so the result is empty.
    text.remove_prefix(std::min(text.find_first_not_of(white_space), text.size()));
    return text.substr(0, text.find_last_not_of(white_space) + 1);
}

}  // namespace

std::string get_host_name()
{
    char name[64] = {};
    return gethostname(name, sizeof name) == 0 ? name : "";
}

void set_thread_name(const char* name)
{
    // Linux allows 16 bytes with the terminator; a longer name would make the call fail and leave
    // the old name in place.
    constexpr std::size_t max_length = 15;
    if (name) pthread_setname_np(pthread_self(), std::string(name).substr(0, max_length).c_str());
}

bool is_valid_location(std::string_view name)
{
    name = trimmed(name);
    if (name.empty() || name == "..") return false;
    for (const std::string_view parent_step : {"../", "/..", "..\\", "\\.."})
        if (name.find(parent_step) != name.npos) return false;
    return std::ranges::none_of(name, [](unsigned char c) { return c < ' '; });
}

bool is_valid_file_name(std::string_view name)
{
    return is_valid_location(name) && name.find_first_of("\"*:<>?|") == name.npos;
}

}  // namespace vemo
