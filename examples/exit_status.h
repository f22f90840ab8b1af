/*
 * What the exit status of an example says, and the name of a result as vemo.h gives it.
 */
#ifndef VEMO_EXAMPLES_EXIT_STATUS_H
#define VEMO_EXAMPLES_EXIT_STATUS_H

#include <vemo.h>

#include <inttypes.h>
#include <stdio.h>

/* The exit statuses. Only the two that stream tell a stream with packets lost for good from a whole one,
   and they judge it by the receiver's final report, which print_final_report() tells of. */
enum {
    STATUS_DELIVERED = 0, /* done: the server has the file, or the final report counts no packet lost */
    STATUS_FAILED = 1, /* the input, the stream or the upload failed, or no final report told how it ended */
    STATUS_USAGE = 2,  /* a command line that it cannot take */
    STATUS_LOST = 3,   /* the stream went out, but reports made after its end show packets that it lacks */
    /* Stopped by a signal, and the stream closed: this and the signal's number, as a shell gives for a
       command that the signal ended, so 130 after SIGINT, 143 after SIGTERM and 141 after SIGPIPE. */
    STATUS_STOPPED = 128
};

/* The name of a result, as vemo.h gives it. */
static inline const char* result_name(vemo_result result)
{
    switch (result) {
    case VEMO_OK: return "VEMO_OK";
    case VEMO_INVALID_ARGUMENT: return "VEMO_INVALID_ARGUMENT";
    case VEMO_REDIRECTED: return "VEMO_REDIRECTED";
    case VEMO_QUEUE_FULL: return "VEMO_QUEUE_FULL";
    case VEMO_QUEUE_FLUSHED: return "VEMO_QUEUE_FLUSHED";
    case VEMO_ERROR: return "VEMO_ERROR";
    case VEMO_ERROR_TIMEOUT: return "VEMO_ERROR_TIMEOUT";
    case VEMO_ERROR_NOT_CONNECTED: return "VEMO_ERROR_NOT_CONNECTED";
    case VEMO_ERROR_AUTHENTICATION: return "VEMO_ERROR_AUTHENTICATION";
    case VEMO_ERROR_PROTOCOL: return "VEMO_ERROR_PROTOCOL";
    case VEMO_ERROR_SERVER_FULL: return "VEMO_ERROR_SERVER_FULL";
    case VEMO_ERROR_END_OF_FILE: return "VEMO_ERROR_END_OF_FILE";
    case VEMO_ERROR_NOT_SUPPORTED: return "VEMO_ERROR_NOT_SUPPORTED";
    case VEMO_ERROR_RESOLVE: return "VEMO_ERROR_RESOLVE";
    case VEMO_ERROR_NETWORK: return "VEMO_ERROR_NETWORK";
    case VEMO_ERROR_NO_SOURCE: return "VEMO_ERROR_NO_SOURCE";
    case VEMO_ERROR_LOCAL_FILE: return "VEMO_ERROR_LOCAL_FILE";
    case VEMO_ERROR_REMOTE_FILE: return "VEMO_ERROR_REMOTE_FILE";
    case VEMO_ERROR_UPLOAD_REFUSED: return "VEMO_ERROR_UPLOAD_REFUSED";
    case VEMO_ERROR_CERTIFICATE: return "VEMO_ERROR_CERTIFICATE";
    default: return "an unknown result";
    }
}

/* Prints on stderr why a stream failed, with the result's name. */
static inline void print_failure(const char* what, vemo_result result)
{
    fprintf(stderr, "%s: %s (%" PRId32 ")\n", what, result_name(result), result);
}

#endif
