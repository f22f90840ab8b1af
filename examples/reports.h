/*
 * What a host sees of its server while it sends: when the server was last heard from, the receiver's
 * reports and their figures; and the lines that tell them, with the library's log on lines of its own.
 */
#ifndef VEMO_EXAMPLES_REPORTS_H
#define VEMO_EXAMPLES_REPORTS_H

#include "stopping.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* A server silent for SILENCE_TOLD_S is told of. */
enum { SILENCE_TOLD_S = 3 };
/* A little more than the second from one report to the next that the servers of these examples keep to. */
enum { REPORT_INTERVAL_US = 1200000 };

/* Whether a progress line that the next one overwrites from its start, after a "\r", is on the screen: a line
   of the log, which comes from one of the library's threads, ends it first. Read and written, and the line
   written, under progress_line_lock. */
static int progress_line_open = 0;
static pthread_mutex_t progress_line_lock = PTHREAD_MUTEX_INITIALIZER;

/* Ends a progress line that is still open; the caller holds progress_line_lock. */
static inline void end_progress_line_locked(void)
{
    if (!progress_line_open) return;
    putchar('\n');
    fflush(stdout);
    progress_line_open = 0;
}

/* Ends a progress line that is still open. */
static inline void end_progress_line(void)
{
    pthread_mutex_lock(&progress_line_lock);
    end_progress_line_locked();
    pthread_mutex_unlock(&progress_line_lock);
}

/* Hands each line of the library's log to stderr, on a line of its own; for vemo_configure_logging(). The
   progress line is ended and the log line written under one hold of the lock, so that no redraw of the
   progress comes between them. */
static inline void print_log_line(void* unused, int level, const char* text)
{
    (void)unused;
    (void)level;
    pthread_mutex_lock(&progress_line_lock);
    end_progress_line_locked();
    fputs(text, stderr);
    pthread_mutex_unlock(&progress_line_lock);
}

/* When the server was last heard from: a stream's `connected_seconds` stand still while it is silent, at the
   time into the session, to the nearest second, at which it was last heard from. */
typedef struct server_watch {
    uint64_t connected_seconds;
    int64_t heard_us; /* when they last moved, or when the watch began */
} server_watch;

static inline server_watch start_watch(void)
{
    server_watch watch = {0, monotonic_us()};
    return watch;
}

/*
 * Why the stream's session failed, as its status says, or VEMO_OK while it stands; and notes when the server
 * was last heard from. Read it before each send: the send that meets a lost session lets the session go, and
 * its status with it, so that the send itself can only say VEMO_ERROR.
 */
static inline vemo_result session_error(stream_handle* stream, server_watch* watch)
{
    vemo_connection_status status;
    if (vemo_get_stats(stream, &status, NULL, NULL) != VEMO_OK) return VEMO_ERROR;
    if (status.connected_seconds != watch->connected_seconds) {
        watch->connected_seconds = status.connected_seconds;
        watch->heard_us = monotonic_us();
    }
    if (status.state == VEMO_STATE_CONNECTED) return VEMO_OK;
    if (status.error < 0) return status.error;
    return status.state == VEMO_STATE_DISCONNECTED ? VEMO_ERROR : VEMO_OK;
}

/*
 * Whole seconds for which the server has been silent at least, as far as the last session_error() saw: a
 * datagram can come up to a second after `connected_seconds` have moved, and leave them as they are. 0 while
 * that is less than SILENCE_TOLD_S, which a lost report or two can explain.
 */
static inline int64_t silent_seconds(const server_watch* watch)
{
    const int64_t seconds = (monotonic_us() - watch->heard_us) / SECOND_US - 1;
    return seconds >= SILENCE_TOLD_S ? seconds : 0;
}

/* The receiver's report, as the last one to come left it. */
typedef struct receiver_report {
    vemo_network_stats net;
    vemo_error_correction_stats repair;
} receiver_report;

/* Reads the receiver's last report: false when there is none yet. */
static inline int read_report(stream_handle* stream, receiver_report* report)
{
    return vemo_get_stats(stream, NULL, &report->net, &report->repair) == VEMO_OK && report->net.recv > 0;
}

/* True when two reports have the same figures in every field that a report fills: the limiter's two are the
   sender's own. */
static inline int same_figures(const receiver_report* one, const receiver_report* other)
{
    const vemo_network_stats* a = &one->net;
    const vemo_network_stats* b = &other->net;
    return a->recv == b->recv && a->net_counter1 == b->net_counter1 && a->net_counter2 == b->net_counter2 &&
           a->dropped == b->dropped && a->duplicates == b->duplicates && a->net_counter5 == b->net_counter5 &&
           a->net_value1 == b->net_value1 && a->net_value2 == b->net_value2 && a->jitter == b->jitter &&
           a->rtt == b->rtt && a->net_value4 == b->net_value4 &&
           memcmp(&one->repair, &other->repair, sizeof one->repair) == 0;
}

/* The packets that a report counts as repaired, by a resend or by FEC. */
static inline uint64_t repaired(const receiver_report* report)
{
    return report->repair.ec_counter2 + report->repair.ec_counter3;
}

/* True when a report counts every packet that the network dropped as repaired or lost: none was still
   missing at the receiver when it was made. */
static inline int is_settled(const receiver_report* report)
{
    return report->net.dropped == repaired(report) + report->repair.lost;
}

/* The media packets that the receiver holds: every media packet or resend that it received was new or a
   duplicate, an FEC packet is no media packet, and a packet that FEC rebuilt is new without one. */
static inline int64_t packets_held(const receiver_report* report)
{
    return (int64_t)report->net.recv - (int64_t)report->repair.ec_counter1 - (int64_t)report->net.duplicates +
           (int64_t)report->repair.ec_counter3;
}

/* Prints the figures of a report, to end a line. */
static inline void print_report(const receiver_report* report)
{
    printf("on the wire %5" PRIu32 " kbit/s  round trip %3" PRIu32 " ms  dropped by the network %4" PRIu64
           "  repaired %4" PRIu64 "  lost %" PRIu64 "\n",
           report->net.net_value1 / 1000, report->net.rtt, report->net.dropped, repaired(report),
           report->repair.lost);
}

/* True when a send took the data: VEMO_QUEUE_FLUSHED is a success too. */
static inline int is_taken(vemo_result result)
{
    return result == VEMO_OK || result == VEMO_QUEUE_FLUSHED;
}

#endif
