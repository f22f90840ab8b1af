// Restores payloads that the sender's transport-stream compressor shrank.
#pragma once

#include "support/rig/wire.h"

namespace vemo::rig {

/// Replaces `output` with the restored payload. False when the input is malformed or has bytes left over.
/// Null packets come back in one canonical form, whatever they held.
bool decompress(byte_view input, bytes& output);

}  // namespace vemo::rig
