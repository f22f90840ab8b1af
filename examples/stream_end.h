/*
 * The end of a stream: the wait for the receiver's final report, which tells how the stream arrived, what
 * that report makes of the exit status, and the usage's words on it.
 */
#ifndef VEMO_EXAMPLES_STREAM_END_H
#define VEMO_EXAMPLES_STREAM_END_H

#include "reports.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Beyond the latency, what a server takes to give up a packet that it cannot have: the last packets of a
   stream are found missing only once the stream has paused and the sender's count has come back, and a
   server tries a few times more before it gives a packet up. */
enum { GIVE_UP_US = 1200000 };
/* On a long round trip a server may take longer than the latency to give a packet up, as it asks for it some
   twenty times, the first few a round trip apart and the rest half a round trip apart, and the last packets
   are found missing only a round trip after the stream has paused: about this many round trips in all. */
enum { GIVE_UP_ROUND_TRIPS = 15 };
/* The longest round trip that the wait follows, so that it lasts a minute at most: at a longer one a final
   report may come only after the wait, which then ends without one. */
enum { LONGEST_ROUND_TRIP_MS = 4000 };
/* How long a final report is waited for once the end of a stream has had its time, and a round trip more:
   a few of the server's reports, of which a lossy link may lose some, and the resends that the last of them
   may still need. */
enum { FINAL_REPORT_WAIT_S = 5 };

/*
 * Waits for the final report of a stream, which tells truly what the receiver holds. A host sees only the
 * figures of the receiver's last report, never when it was made, so the looks at the stream after its end,
 * each LOOK_US or so, tell that:
 *
 * - The end has had its time when its last packet has left, the latency in which a loss is repaired has
 *   passed, or GIVE_UP_ROUND_TRIPS of the longest round trip that a report has given where that is longer
 *   (up to LONGEST_ROUND_TRIP_MS), and then GIVE_UP_US.
 * - A report was made after that when its figures first show at a look whose previous look came a round trip
 *   (at least LOOK_US) after it: the report arrived after that look, and left at most a round trip before.
 *   Or, where the figures stay as they were, when the server was heard from (`connected_seconds` moved) at a
 *   look whose previous look came a round trip and REPORT_INTERVAL_US after it: a server that reports about
 *   once a second has then reported since the end had its time, and showed nothing new.
 * - A report is settled when every packet that it counts as dropped by the network is repaired or lost.
 * - Where the number of media packets sent is known, a report accounts for them when those that the receiver
 *   holds (packets_held) and those that it counts as lost add up to it.
 *
 * A final report is made after the end has had its time, settled and, where the number sent is known,
 * accounts for each packet sent: then no packet is still on its way or waiting to be repaired, and the
 * receiver holds every packet but those that it counts as lost. Where the number sent is not known, a last
 * packet that was lost, and of which the server has not learnt, is not seen. This rests on a report's taking
 * no longer than a round trip to arrive, and, where the figures stay as they were, on the server's report of
 * that second not being lost on the way. The wait ends at the first final report, or at the first settled
 * report that accounts for more packets than were sent, and at the latest FINAL_REPORT_WAIT_S and a round
 * trip after the end has had its time.
 */
typedef enum end_finding {
    END_WAITING,     /* no final report yet, and there is time left for one */
    END_FINAL,       /* a final report came: `settled` */
    END_OVERCOUNTED, /* a settled report made after the end accounts for more packets than were sent */
    END_TIMED_OUT    /* no final report came in time */
} end_finding;

typedef struct stream_end {
    int64_t end_us;        /* on monotonic_us(), when the last packet left */
    int64_t latency_us;    /* in which a loss is repaired */
    int64_t round_trip_us; /* the longest that a report has given since, up to LONGEST_ROUND_TRIP_MS */
    int64_t had_time_us;   /* on monotonic_us(), when the end has had its time */
    int64_t sent;          /* the media packets that the library took, or -1 where they are not known */
    end_finding finding;
    /* The previous look. */
    int looked;
    int64_t looked_us;
    uint64_t connected_seconds;
    int has_report;
    receiver_report report;
    /* What the looks found. */
    int after_end;     /* the figures of the previous look are those of a report made after the end */
    int any_after_end; /* such a report has come: `last_after_end` is the last */
    int any_settled;   /* and a settled one: `settled` is the last */
    receiver_report last_after_end;
    receiver_report settled;
} stream_end;

/* The end of a stream whose last packet left at `end_us`, on monotonic_us(); `sent` as in stream_end. */
static inline stream_end start_end(int64_t end_us, int64_t latency_ms, int64_t sent)
{
    stream_end end;
    memset(&end, 0, sizeof end);
    end.end_us = end_us;
    end.latency_us = latency_ms * 1000;
    end.had_time_us = end_us + end.latency_us + GIVE_UP_US;
    end.sent = sent;
    end.finding = END_WAITING;
    return end;
}

/* Follows the round trip of a report: a longer one gives the end more time. */
static inline void follow_round_trip(stream_end* end, uint32_t round_trip_ms)
{
    const uint32_t longest_ms = LONGEST_ROUND_TRIP_MS;
    const int64_t round_trip_us = (int64_t)(round_trip_ms < longest_ms ? round_trip_ms : longest_ms) * 1000;
    if (round_trip_us <= end->round_trip_us) return;
    end->round_trip_us = round_trip_us;
    const int64_t give_up_us = GIVE_UP_ROUND_TRIPS * round_trip_us;
    end->had_time_us =
        end->end_us + (give_up_us > end->latency_us ? give_up_us : end->latency_us) + GIVE_UP_US;
}

/* Takes a report made after the end, and finishes the wait if it is final or can never become so. */
static inline void judge_after_end(stream_end* end, const receiver_report* report)
{
    end->any_after_end = 1;
    end->last_after_end = *report;
    if (!is_settled(report)) return;
    end->any_settled = 1;
    end->settled = *report;
    /* Both counts only grow, so one that is too high stays so. */
    const int64_t accounted = packets_held(report) + (int64_t)report->repair.lost;
    if (end->sent < 0 || accounted == end->sent)
        end->finding = END_FINAL;
    else if (accounted > end->sent)
        end->finding = END_OVERCOUNTED;
}

/* Looks at the stream once, as above. True when the wait is over, as `finding` says. */
static inline int look_at_end(stream_end* end, stream_handle* stream)
{
    if (end->finding != END_WAITING) return 1;
    const int64_t now_us = monotonic_us();
    vemo_connection_status status;
    receiver_report report;
    if (vemo_get_stats(stream, &status, &report.net, &report.repair) == VEMO_OK) {
        const int has_report = report.net.recv > 0;
        if (has_report) follow_round_trip(end, report.net.rtt);
        if (end->looked && has_report) {
            const int64_t round_trip_us = (int64_t)report.net.rtt * 1000;
            const int64_t margin_us = round_trip_us > LOOK_US ? round_trip_us : (int64_t)LOOK_US;
            /* How long before the previous look the end had had its time and a round trip more. */
            const int64_t since_us = end->looked_us - end->had_time_us - margin_us;
            if (!end->has_report || !same_figures(&report, &end->report))
                end->after_end = since_us >= 0;
            else if (status.connected_seconds != end->connected_seconds && since_us > REPORT_INTERVAL_US)
                end->after_end = 1;
        }
        end->looked = 1;
        end->looked_us = now_us;
        end->connected_seconds = status.connected_seconds;
        end->has_report = has_report;
        end->report = report;
        if (end->after_end) judge_after_end(end, &report);
    }
    if (end->finding == END_WAITING &&
        now_us >= end->had_time_us + (int64_t)FINAL_REPORT_WAIT_S * SECOND_US + end->round_trip_us)
        end->finding = END_TIMED_OUT;
    return end->finding != END_WAITING;
}

/* Prints the counts of a report, as the last line of a stream's output. */
static inline void print_count(const receiver_report* report, const char* ending)
{
    printf("In the end the receiver counts %" PRIu64 " packets dropped by the network, %" PRIu64
           " repaired and %" PRIu64 " lost%s",
           report->net.dropped, repaired(report), report->repair.lost, ending);
}

/* Ends the usage of an example that streams with what its exit status says. `counts_sent` tells whether the
   example knows how many media packets it sent. */
static inline void print_stream_statuses(int64_t latency_ms, int counts_sent)
{
    printf("Once the end of the stream has had its time (its last packet, then the latency of %.1f s, or %d\n"
           "round trips where that is longer, as a server asks for a lost packet many times before it gives\n"
           "it up, then %.1f s more), it waits up to %d s and a round trip for a final report: one that the\n"
           "server made since, and that counts every packet dropped by the network as repaired or lost%s\n"
           "It follows round trips of up to %.0f s: beyond that, a final report may come too late.\n",
           (double)latency_ms / 1000, GIVE_UP_ROUND_TRIPS, (double)GIVE_UP_US / (double)SECOND_US,
           FINAL_REPORT_WAIT_S,
           counts_sent
               ? ", and in\nwhich the packets that the receiver holds and those that it counts as lost "
                 "add up to those sent."
               : ".",
           (double)LONGEST_ROUND_TRIP_MS / 1000);
    if (counts_sent)
        printf(
            "It exits with %d when that report counts no packet lost, and with %d when it counts some, as\n"
            "the last line says. It exits with %d too when no such report comes but settled ones do, in\n"
            "which the receiver holds fewer packets than were sent; the last line says how many never\n"
            "reached it. It exits with %d when the input cannot be sent, the stream fails, no final report\n"
            "comes in time, or one counts more packets than were sent, so that it cannot be told what\n"
            "arrived; and with %d for a command line that it cannot take.\n",
            STATUS_DELIVERED, STATUS_LOST, STATUS_LOST, STATUS_FAILED, STATUS_USAGE);
    else
        printf(
            "It exits with %d when that report counts no packet lost, and with %d when it counts some, as\n"
            "the last line says. It exits with %d when a file cannot be sent, the stream fails or no final\n"
            "report comes in time, so that it cannot be told what arrived; and with %d for a command line\n"
            "that it cannot take.\n"
            "It cannot know how many packets the library's muxer made, so it cannot see that the stream's\n"
            "last packets were lost where the server had not learnt of it when it reported: that report\n"
            "still ends it with %d or %d.\n",
            STATUS_DELIVERED, STATUS_LOST, STATUS_FAILED, STATUS_USAGE, STATUS_DELIVERED, STATUS_LOST);
    print_stop_statuses("stream");
}

/*
 * Once the wait for the final report is over, prints its counts, or why there is none, and returns the exit
 * status that they make: STATUS_LOST when the report counts packets lost for good, or where settled reports
 * made after the end show fewer packets than were sent; STATUS_FAILED when no final report came, so that it
 * cannot be told what reached the server.
 */
static inline int print_final_report(const stream_end* end, const server_watch* watch)
{
    const receiver_report* report = &end->settled;
    if (end->finding == END_FINAL) {
        print_count(report, ".\n");
        return report->repair.lost > 0 ? STATUS_LOST : STATUS_DELIVERED;
    }
    const int64_t held = packets_held(report);
    if (end->finding == END_OVERCOUNTED) {
        printf("The receiver holds %" PRId64 " packets and counts %" PRIu64 " lost, more than the %" PRId64
               " sent, so its figures cannot tell what arrived.\n",
               held, report->repair.lost, end->sent);
        return STATUS_FAILED;
    }
    if (end->any_settled) {
        char ending[120];
        snprintf(ending, sizeof ending,
                 ", and holds %" PRId64 " of the %" PRId64 " packets sent: %" PRId64 " never reached it.\n",
                 held, end->sent, end->sent - held);
        print_count(report, ending);
        return STATUS_LOST;
    }
    const int64_t silent_s = silent_seconds(watch);
    receiver_report last;
    if (end->any_after_end) {
        last = end->last_after_end;
        printf("No report made after the end of the stream was settled: the last counts %" PRIu64
               " packets dropped by the network, but %" PRIu64 " repaired and %" PRIu64 " lost.\n",
               last.net.dropped, repaired(&last), last.repair.lost);
    } else if (silent_s > 0 && watch->connected_seconds > 0) {
        /* The seconds that the session had been connected when the server was last heard from. */
        printf("No report from the server for %" PRId64 " s, since about %" PRIu64
               " s into the stream, so it may lack all that was sent after that.\n",
               silent_s, watch->connected_seconds);
    } else if (silent_s > 0) {
        printf("No report from the server for %" PRId64
               " s, since the stream began, so it may lack all that was sent.\n",
               silent_s);
    } else if (!end->has_report) {
        puts("No report from the server has come.");
    } else {
        printf("No report made after the end of the stream came within %d s.\n", FINAL_REPORT_WAIT_S);
    }
    return STATUS_FAILED;
}

#endif
