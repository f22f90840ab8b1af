#pragma once

#include "core/common/protocol/record.h"

namespace vemo {

/// Runs AES-256-CTR over `data` in place, keyed with the SHA-256 of `secret`. This opens the session key of a
/// key-exchange reply, with 16 zero bytes as the IV and the agreed secret. False unless the IV has 16 bytes.
[[nodiscard]] bool derive_key_and_crypt(byte_list& data, byte_view iv, byte_view secret);

}  // namespace vemo
