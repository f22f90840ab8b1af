/// Turns the host's description of a splice into its wire form (SCTE 35). Callable from any thread.
#pragma once

#include "interface/tavrel_interface/exp_golomb_encoder.h"
#include "vemo.h"

namespace vemo {

/// Appends a pointer_field of 0 and a splice_info_section with one splice_insert command. `out` is aligned.
bool serialize_scte35(exp_golomb_encoder& out, const vemo_splice_insert& splice);

}  // namespace vemo
