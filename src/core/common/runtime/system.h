#pragma once

#include <string>
#include <string_view>

/// Small services of the operating system. Usable from any thread.

namespace vemo {

/// The machine's name; empty when it cannot be read.
std::string get_host_name();

/// Names the calling thread with the first 15 characters of `name`; null does nothing.
void set_thread_name(const char* name);

/// Whether a server may be asked to store an upload under `name`: once trimmed it is not empty and has no
/// step to a parent directory, no control byte and no character that a file system reserves.
bool is_valid_file_name(std::string_view name);
/// The same for a location such as a URL, which may hold any printable character.
bool is_valid_location(std::string_view name);

}  // namespace vemo
