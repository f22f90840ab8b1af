#pragma once

/// From the library's status codes to the host's results. Each occasion has a mapping of its own, and hosts
/// rely on the differences.

#include "core/common/runtime/status_code.h"
#include "vemo.h"

namespace vemo {

/// Why a stream could not be opened. Never VEMO_OK.
vemo_result open_result(status_code status);

/// The `error` in a stream's status.
vemo_result stream_status_result(status_code status);

/// The error of an upload.
vemo_result upload_result(status_code status);

/// Whether a send with this result has taken the data.
constexpr bool is_accepted(vemo_result result)
{
    return result == VEMO_OK || result == VEMO_QUEUE_FLUSHED;
}

}  // namespace vemo
