#pragma once

#include <span>
#include <string_view>

namespace vemo {

/// The roots that the library trusts, each the base64 text of one DER certificate. The build takes
/// them from the files that VEMO_CA_BUNDLE and VEMO_EXTRA_CA name (cmake/root_certificates.cmake).
std::span<const std::string_view> builtin_root_certificates();

}  // namespace vemo
