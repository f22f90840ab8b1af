/*
 * What the examples share: the name of a result, and the numbers of a command line. Each example includes it
 * from its own folder.
 */
#ifndef VEMO_EXAMPLES_COMMON_H
#define VEMO_EXAMPLES_COMMON_H

#include <vemo.h>

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

/* A whole number, with k, M or G after it for thousands, millions or billions. 0 when the text is none. */
static inline int64_t read_bitrate(const char* text)
{
    static const char* const units[] = {"", "k", "M", "G"};
    char* unit = NULL;
    errno = 0;
    const long long number = isdigit((unsigned char)*text) ? strtoll(text, &unit, 10) : 0;
    int64_t scale = 1;
    for (size_t i = 0; unit && errno == 0 && i < sizeof units / sizeof *units; ++i, scale *= 1000)
        if (strcmp(unit, units[i]) == 0) return number <= INT64_MAX / scale ? number * scale : 0;
    return 0;
}

/* A whole number from 1 to 65535, or 0. */
static inline uint16_t read_port(const char* text)
{
    char* end = NULL;
    errno = 0;
    const long number = isdigit((unsigned char)*text) ? strtol(text, &end, 10) : 0;
    return end && *end == '\0' && errno == 0 && number <= UINT16_MAX ? (uint16_t)number : 0;
}

/* A whole number in decimal digits alone, with no sign, from least to most; false, leaving *number,
 * otherwise. */
static inline int read_whole(const char* text, int64_t least, int64_t most, int64_t* number)
{
    char* end = NULL;
    errno = 0;
    const long long value = isdigit((unsigned char)*text) ? strtoll(text, &end, 10) : 0;
    if (!end || *end != '\0' || errno != 0 || value < least || value > most) return 0;
    *number = value;
    return 1;
}

/*
 * A decimal number such as "25", "29.97" or ".5", from least to most: digits with at most one point, and no
 * sign, exponent or hexadecimal. False, leaving *number, otherwise.
 */
static inline int read_decimal(const char* text, double least, double most, double* number)
{
    const size_t digits = strspn(text, "0123456789");
    const size_t fraction = text[digits] == '.' ? strspn(text + digits + 1, "0123456789") : 0;
    const size_t length = digits + (text[digits] == '.' ? 1 + fraction : 0);
    if (digits + fraction == 0 || text[length] != '\0') return 0;
    const double value = strtod(text, NULL);
    if (!(value >= least && value <= most)) return 0;
    *number = value;
    return 1;
}

#endif
