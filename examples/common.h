/*
 * What the examples share, all in one include. Each part has a header of its own, which an example may
 * include alone from its own folder:
 *
 * - exit_status.h: what the exit status says, and the name of a result;
 * - arguments.h: the reading of a command line;
 * - stopping.h: stopping on a signal or a closed output, the clock and the sleeps, and the open;
 * - reports.h: what a host sees of its server while it sends, and the lines that tell it;
 * - stream_end.h: the wait for the final report of a stream, and what it makes of the exit status.
 */
#ifndef VEMO_EXAMPLES_COMMON_H
#define VEMO_EXAMPLES_COMMON_H

#include "arguments.h"
#include "exit_status.h"
#include "reports.h"
#include "stopping.h"
#include "stream_end.h"

#endif
