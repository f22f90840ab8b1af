#pragma once

/// For the small steps of the send path, which are folded into their callers. A call frame above a system
/// call costs more than its few instructions: once the kernel has run, the processor has forgotten where the
/// frame returns to, and each return mispredicts. docs/performance.md has the figures.
///
/// Only for functions whose every caller is in the file that defines them.
#define VEMO_ALWAYS_INLINE [[gnu::always_inline]] inline
