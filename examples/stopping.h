/*
 * Stopping on SIGINT or SIGTERM, or when the output is closed; the clock and the sleeps that look for a stop
 * meanwhile; the open, during which a signal ends an example at once; and the usage's words on all that.
 */
#ifndef VEMO_EXAMPLES_STOPPING_H
#define VEMO_EXAMPLES_STOPPING_H

#include "exit_status.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* A second, in the microseconds of monotonic_us(). */
enum { SECOND_US = 1000000 };
/* How often the examples look at a stream while they wait. */
enum { LOOK_US = 100000 };

/* The signal that asked to stop, or 0. Only the handler sets it. SIGPIPE asks too: the pipe that the output
   goes to has no reader left, and the stream is then closed as at any other stop. */
static volatile sig_atomic_t stop_signal_number = 0;
/* Set around a call that may block for seconds and cannot be left early, as an open is: a signal then ends
   the program at once, with a line that says so. */
static volatile sig_atomic_t stop_at_once = 0;
static const char* stopping_program = "";

static inline const char* signal_name(int number)
{
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGPIPE (its output has no reader)";
}

/* Where the line that tells of a stop goes: to stderr once stdout has lost its reader. */
static inline FILE* stop_line_output(void)
{
    return stop_signal_number == SIGPIPE ? stderr : stdout;
}

/* Writes text with the one call that a signal handler may make for it. */
static inline void write_text(int descriptor, const char* text)
{
    const ssize_t written = write(descriptor, text, strlen(text));
    (void)written;
}

/* Ends the program at once, with a line that says that it stopped while it connected. Only calls that are
   safe in a signal handler are made. */
static inline void stop_while_connecting(int number, const char* when)
{
    const int descriptor = number == SIGPIPE ? STDERR_FILENO : STDOUT_FILENO;
    write_text(descriptor, "\n");
    write_text(descriptor, stopping_program);
    write_text(descriptor, ": stopped by ");
    write_text(descriptor, signal_name(number));
    write_text(descriptor, when);
    _exit(STATUS_STOPPED + number);
}

/*
 * The first signal asks the example to stop, which its loops see within LOOK_US; a second SIGINT or SIGTERM,
 * or a signal during a call that cannot be left early, ends it at once. A SIGPIPE after the first stop is
 * only the next write that found no reader. Only calls that are safe in a signal handler are made.
 */
static inline void note_stop_signal(int number)
{
    if (stop_at_once) stop_while_connecting(number, " while connecting\n");
    if (stop_signal_number == 0)
        stop_signal_number = number;
    else if (number != SIGPIPE)
        _exit(STATUS_STOPPED + number);
}

/*
 * Catches SIGINT, SIGTERM and SIGPIPE, so that the example can stop, close its stream and say how far it
 * came. The signal may come to one of the library's threads: their calls go on, as SA_RESTART lets them, and
 * the main one sees the flag within LOOK_US, as it neither sleeps nor waits for its input longer at a time.
 */
static inline void stop_on_signals(const char* program)
{
    stopping_program = program;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGPIPE, &action, NULL);
}

static inline int stop_requested(void)
{
    return stop_signal_number != 0;
}

/* The exit status of an example that a signal stopped. */
static inline int stopped_status(void)
{
    return STATUS_STOPPED + stop_signal_number;
}

/* Microseconds on a clock that only goes forward. */
static inline int64_t monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * SECOND_US + now.tv_nsec / 1000;
}

/* Sleeps until a time of monotonic_us(), or less when a stop is asked for: it wakes each LOOK_US to look. */
static inline void sleep_until(int64_t time_us)
{
    for (int64_t now_us = monotonic_us(); now_us < time_us && !stop_requested(); now_us = monotonic_us()) {
        const int64_t wake_us = time_us - now_us > LOOK_US ? now_us + LOOK_US : time_us;
        const struct timespec until = {.tv_sec = wake_us / SECOND_US, .tv_nsec = wake_us % SECOND_US * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
    }
}

/*
 * Says that the open has begun, since with no server it is silent for 10 s before it fails, and lets a signal
 * end the program at once meanwhile; end_connecting() when the open has returned. A stop that was asked for
 * before, as by a SIGPIPE from this very line, ends the program here, before anything is sent. `what` is
 * "the stream cam1" or the like.
 */
static inline void start_connecting(const char* host, uint16_t port, const char* what)
{
    const int bracketed = strchr(host, ':') != NULL;
    printf("Connecting to %s%s%s:%u for %s; a server that does not answer is given up after 10 s.\n",
           bracketed ? "[" : "", host, bracketed ? "]" : "", (unsigned)port, what);
    fflush(stdout);
    stop_at_once = 1;
    if (stop_requested()) stop_while_connecting(stop_signal_number, " before connecting\n");
}

static inline void end_connecting(void)
{
    stop_at_once = 0;
}

/* Ends a usage with what SIGINT, SIGTERM and a closed output do; `what` is "stream" or "upload". */
static inline void print_stop_statuses(const char* what)
{
    printf(
        "The first SIGINT (Ctrl-C) or SIGTERM stops it: it sends no more, closes the %s, which tells the\n"
        "server that it has ended, says how much was sent, and exits with %d after SIGINT and %d after\n"
        "SIGTERM. A pipe that its output goes to and that has lost its reader, as `| head` leaves it,\n"
        "stops it the same way: it says on stderr how much was sent, and exits with %d, as after SIGPIPE.\n"
        "A second SIGINT or SIGTERM, or any of the three while it connects, ends it at once.\n",
        what, STATUS_STOPPED + SIGINT, STATUS_STOPPED + SIGTERM, STATUS_STOPPED + SIGPIPE);
}

#endif
