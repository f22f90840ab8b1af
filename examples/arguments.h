/*
 * The reading of a command line: the numbers that the examples take, their options, the server's address,
 * and the lines that refuse what cannot be taken.
 */
#ifndef VEMO_EXAMPLES_ARGUMENTS_H
#define VEMO_EXAMPLES_ARGUMENTS_H

#include "exit_status.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What read_bitrate_into() found. */
typedef enum bitrate_reading {
    BITRATE_READ,      /* a number of bit/s, which may still be out of an example's range */
    BITRATE_MALFORMED, /* no whole number with k, M or G or nothing after it */
    BITRATE_TOO_HIGH   /* more than any 64-bit count of bit/s */
} bitrate_reading;

/* A whole number of bit/s, with k, M or G after it for thousands, millions or billions. */
static inline bitrate_reading read_bitrate_into(const char* text, int64_t* bitrate)
{
    static const char* const units[] = {"", "k", "M", "G"};
    if (!isdigit((unsigned char)*text)) return BITRATE_MALFORMED;
    char* unit = NULL;
    errno = 0;
    const long long number = strtoll(text, &unit, 10);
    const int overflowed = errno == ERANGE;
    int64_t scale = 1;
    for (size_t i = 0; i < sizeof units / sizeof *units; ++i, scale *= 1000) {
        if (strcmp(unit, units[i]) != 0) continue;
        if (overflowed || number > INT64_MAX / scale) return BITRATE_TOO_HIGH;
        *bitrate = number * scale;
        return BITRATE_READ;
    }
    return BITRATE_MALFORMED;
}

/* The same, or 0 when the text is none or the number too high. */
static inline int64_t read_bitrate(const char* text)
{
    int64_t bitrate = 0;
    return read_bitrate_into(text, &bitrate) == BITRATE_READ ? bitrate : 0;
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

/* ---- The command line ---- */

/* True when an argument asks for the usage, as --help or -h. */
static inline int asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return 1;
    return 0;
}

/*
 * Says on stderr which argument is wrong, with its value and why, and then gives the usage line. `why` is a
 * format of printf's, for the figures that follow it. Returns STATUS_USAGE.
 */
static inline int refuse_argument(const char* program, const char* synopsis, const char* name,
                                  const char* value, const char* why, ...)
{
    va_list figures;
    va_start(figures, why);
    fprintf(stderr, "%s: %s \"%s\" ", program, name, value);
    vfprintf(stderr, why, figures);
    fprintf(stderr, "\nusage: %s %s\n", program, synopsis);
    va_end(figures);
    return STATUS_USAGE;
}

/*
 * Says on stderr that the arguments are too few or too many, then gives the usage line: `wanted` of them with
 * HOST:PORT, or one more with HOST and PORT apart. Returns STATUS_USAGE.
 */
static inline int refuse_count(const char* program, const char* synopsis, int given, int wanted)
{
    fprintf(stderr,
            "%s: %d arguments given, where %d are wanted, or %d with HOST and PORT apart\nusage: %s %s\n",
            program, given, wanted, wanted + 1, program, synopsis);
    return STATUS_USAGE;
}

/*
 * Says on stderr that an argument that starts with a dash is no option, since only --help and -h are, and
 * then gives the usage line. Returns STATUS_USAGE for the first, or 0 when there is none. A lone "-" is no
 * option, and neither is a dash before a digit or a point, such as "-4M": that is a number with a sign, which
 * the reading of its argument refuses with what the number may be.
 */
static inline int refuse_options(const char* program, const char* synopsis, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char second = argv[i][0] == '-' ? argv[i][1] : '\0';
        if (second == '\0' || isdigit((unsigned char)second) || second == '.') continue;
        fprintf(stderr, "%s: \"%s\" is no option: the only one is --help, or -h\nusage: %s %s\n", program,
                argv[i], program, synopsis);
        return STATUS_USAGE;
    }
    return 0;
}

/*
 * Reads BITRATE, which is to be from `least` to `most` bit/s; `least_is` says what the least is, such as "a
 * datagram of 1316 bytes a second". Returns 0, or the exit status of a usage error, which it tells.
 */
static inline int read_bitrate_argument(const char* program, const char* synopsis, const char* text,
                                        int64_t least, const char* least_is, int64_t most, int64_t* bitrate)
{
    const bitrate_reading reading = read_bitrate_into(text, bitrate);
    if (reading == BITRATE_MALFORMED)
        return refuse_argument(
            program, synopsis, "BITRATE", text,
            "is no bitrate: a whole number of bit/s with no sign, or of thousands, millions or "
            "billions with k, M or G after it, such as 4000000, 4000k or 4M");
    if (reading == BITRATE_TOO_HIGH || *bitrate > most)
        return refuse_argument(program, synopsis, "BITRATE", text, "is above the most, %" PRId64 " bit/s",
                               most);
    if (*bitrate < least)
        return refuse_argument(program, synopsis, "BITRATE", text,
                               "is below the least, %" PRId64 " bit/s (%s)", least, least_is);
    return 0;
}

/* Takes the brackets off an IPv6 address such as [::1], in place. */
static inline char* unbracket(char* host)
{
    const size_t length = strlen(host);
    if (length < 2 || host[0] != '[' || host[length - 1] != ']') return host;
    host[length - 1] = '\0';
    return host + 1;
}

/*
 * Reads the server's address from "HOST:PORT" in arguments[0] or, when `apart`, from HOST and PORT in
 * arguments[0] and arguments[1]; HOST:PORT is cut in place. An IPv6 address goes in brackets before a port:
 * [::1]:5000. Returns 0, or the exit status of a usage error, which it tells.
 */
static inline int read_address(const char* program, const char* synopsis, char** arguments, int apart,
                               const char** host, uint16_t* port)
{
    if (apart) {
        *host = unbracket(arguments[0]);
        *port = read_port(arguments[1]);
        if (**host == '\0') return refuse_argument(program, synopsis, "HOST", arguments[0], "is empty");
        if (*port == 0)
            return refuse_argument(program, synopsis, "PORT", arguments[1], "is no port from 1 to 65535");
        return 0;
    }
    char* address = arguments[0];
    char* colon = strrchr(address, ':');
    /* A colon inside the brackets of an IPv6 address is none that comes before a port. */
    if (!colon || (address[0] == '[' && colon[-1] != ']'))
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no port: give HOST:PORT, such as 127.0.0.1:5000, or HOST and PORT apart");
    *port = read_port(colon + 1);
    if (*port == 0)
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no port from 1 to 65535 after its last colon");
    *colon = '\0';
    *host = unbracket(address);
    if (**host == '\0') {
        *colon = ':';
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no host before its port: give the server's name or address, such as "
                               "127.0.0.1:%u",
                               (unsigned)*port);
    }
    return 0;
}

#endif
