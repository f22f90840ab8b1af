/*
 * libvemo: live video delivery over networks that lose, reorder and delay packets.
 *
 * A host fills a vemo_stream_config, opens a stream, hands it video and closes it:
 *
 *     vemo_stream_config config = {0};
 *     vemo_prepare_configuration(&config, NULL, NULL);
 *     ... set the server and the stream id ...
 *     vemo_open_stream(NULL, &stream, config);
 *     vemo_send_frame(stream, packets, 7 * 188, time_90khz);
 *     vemo_close_stream(stream);
 *
 * Unless a function says otherwise:
 *
 * Results    It returns a vemo_result. A bad argument gives VEMO_INVALID_ARGUMENT and an error line in the
 *            log. No exception leaves the library.
 * Ownership  Every pointer stays the host's and is not used after the call; the library copies what it
 *            keeps. Only callbacks and their user values must stay valid until the stream is closed.
 * Threads    Different handles are independent. One thread at a time feeds and changes a stream; the
 *            statistics may be read from any other thread meanwhile. Nothing may overlap vemo_close_stream.
 * Blocking   It does not wait for the network.
 * Callbacks  They run on library threads or inside the host's own calls, often while library locks are
 *            held. They must return quickly and must not call this library.
 * Exit       The process may exit with streams open, provided that their callbacks stay usable. To that end,
 *            loading the library turns off OpenSSL's clean-up at exit. That is too late in a host that has
 *            used OpenSSL before it calls dlopen(): such a host closes its streams before it exits.
 * Flags      A uint8_t flag is off when 0 and on otherwise.
 */
#ifndef VEMO_H
#define VEMO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_API __attribute__((visibility("default")))

/** A stream or an upload. Made by the open and upload functions, freed by vemo_close_stream. */
typedef struct stream_handle stream_handle;

/* ---- Results ------------------------------------------------------------------------------------------ */

/**
 * 0 is success. A positive value is no failure of the stream: VEMO_INVALID_ARGUMENT and VEMO_QUEUE_FULL say
 * that the call was refused and did nothing, its data not taken; VEMO_QUEUE_FLUSHED comes with a success,
 * and VEMO_REDIRECTED only in the statistics. A negative value is a failure, of the stream or of the call,
 * as each function says.
 */
typedef int32_t vemo_result;

enum {
    VEMO_OK = 0,
    VEMO_INVALID_ARGUMENT = 1, /**< A null or malformed argument, or a refused configuration. */
    VEMO_REDIRECTED = 2,       /**< Statistics only: the server named another server. */
    VEMO_QUEUE_FULL = 5,       /**< The shaper's queue is full. The data were not taken. */
    VEMO_QUEUE_FLUSHED = 100,  /**< The data were taken, but the shaper sent its oldest packet early. */

    VEMO_ERROR = -1, /**< A failure without a more specific code. */
    VEMO_ERROR_TIMEOUT = -2,
    VEMO_ERROR_NOT_CONNECTED = -4,
    VEMO_ERROR_AUTHENTICATION = -7,
    VEMO_ERROR_PROTOCOL = -10,
    VEMO_ERROR_SERVER_FULL = -11, /**< The server is full, or one of its limits is reached. */
    VEMO_ERROR_END_OF_FILE = -12,
    VEMO_ERROR_NOT_SUPPORTED = -13,
    VEMO_ERROR_RESOLVE = -15, /**< The server's name could not be resolved. */
    VEMO_ERROR_NETWORK = -17,
    VEMO_ERROR_NO_SOURCE = -18, /**< There is no source, or the handle is no upload. */
    VEMO_ERROR_LOCAL_FILE = -20,
    VEMO_ERROR_REMOTE_FILE = -21,
    VEMO_ERROR_UPLOAD_REFUSED = -22,
    VEMO_ERROR_CERTIFICATE = -24
};

/* ---- The process: version, log and credentials -------------------------------------------------------- */

/**
 * Writes the library's version into the outputs that are not null. At least one must be given: with none,
 * the result is VEMO_INVALID_ARGUMENT without a line in the log. Any thread.
 */
VEMO_API vemo_result vemo_version(int32_t* major, int32_t* minor, int32_t* patch, int32_t* build);

enum {
    VEMO_LOG_OFF = -1,
    VEMO_LOG_ALL = 0,
    VEMO_LOG_DEBUG = 1,
    VEMO_LOG_INFO = 2,
    VEMO_LOG_WARNING = 3,
    VEMO_LOG_ERROR = 4,
    VEMO_LOG_FATAL = 5
};

/**
 * Receives one line, which ends with a newline and is valid only during the call. Calls never overlap. But
 * the first call after each vemo_configure_logging receives two lines in one text, at the level of the
 * second: the library's version, and the first line logged.
 */
typedef void (*vemo_log_callback)(void* user, int level, const char* text);

/**
 * Sends every line of `level` (VEMO_LOG_*) or above to `callback`, which must not be null. The library is
 * silent until this is called. No line holds a password or a key. Any thread.
 *
 * Another level or a null callback gives VEMO_INVALID_ARGUMENT without a line, and changes nothing.
 */
VEMO_API vemo_result vemo_configure_logging(int32_t level, vemo_log_callback callback, void* user);

/**
 * Sets the user and the password (`session`, may be null) for later streams and uploads that name none.
 * Without any, the user is "QV_" and the machine's name. Any thread.
 *
 * Here and in vemo_stream_config, a text is read up to its terminating zero. Its length only bounds the
 * check against the limit, which is 128 characters for both of these.
 */
VEMO_API vemo_result vemo_configure_credentials(const char* user, int32_t user_len, const char* session,
                                                int32_t session_len);

/* ---- Configuration ------------------------------------------------------------------------------------ */

/** vemo_stream_config.protocol. vemo_open_stream takes any other value as VEMO_PROTOCOL_UDP. */
enum {
    VEMO_PROTOCOL_UDP = 0, /**< The library's own protocol. */
    /** The same without a key exchange: unless `dtls_only` is set, the password travels in the clear. */
    VEMO_PROTOCOL_UDP_DIRECT = 1,
    VEMO_PROTOCOL_TCP = 4, /**< The bare transport stream behind an HTTP POST header. */
    VEMO_PROTOCOL_TLS = 5  /**< The same over TLS. */
};

/** vemo_stream_config.encryption_type. These hide the payload but do not authenticate it. */
enum {
    VEMO_CIPHER_AES128 = 0,   /**< The key is 32 hexadecimal digits. */
    VEMO_CIPHER_AES192 = 1,   /**< 48 digits. */
    VEMO_CIPHER_AES256 = 2,   /**< 64 digits. */
    VEMO_CIPHER_CHACHA20 = 3, /**< 64 digits. */
    VEMO_CIPHER_NONE = 4
};

/** vemo_stream_config.limited: what gives way when the link narrows. Any other value is none. */
enum {
    VEMO_RATE_CONTROL_NONE = 0,
    VEMO_RATE_CONTROL_ENCODER = 1,     /**< The encoder's bitrate. Without a vemo_encoder_control, none. */
    VEMO_RATE_CONTROL_ADAPTIVE_FEC = 2 /**< The FEC overhead. Refused with a vemo_encoder_control. */
};

enum { VEMO_VIDEO_NONE = 0, VEMO_VIDEO_H264 = 1, VEMO_VIDEO_HEVC = 2 };
enum { VEMO_AUDIO_NONE = 0, VEMO_AUDIO_AAC = 1, VEMO_AUDIO_OPUS = 2 };

/**
 * Host I/O: copies one waiting datagram into `data` and its sender, a `struct sockaddr_in`, into `from`.
 * Returns its length, 0 when none is waiting, or a negative value for an error. Must not block. Polled about
 * every millisecond by the stream's thread. `context` is opaque and the same for all calls of one stream.
 */
typedef int32_t (*vemo_read_callback)(void* context, void* data, uint32_t capacity, void* from, void* user);

/**
 * Host I/O: sends one datagram to `to`, a `struct sockaddr_in` or `struct sockaddr_in6`, and returns `size`.
 * Any other result is a failure.
 *
 * It must be safe to call from several threads at once. Media, with their FEC and resends, go out one at a
 * time under a lock of the stream: from the feeding thread, from the stream's thread (resends, the shaper's
 * output, and the muxer's output that has waited its time with no frame to take it along), from the
 * smoother's, or from the closing thread (what the muxer still holds). Control packets are not held to that
 * lock: the stream's thread sends them while media go out on another, and the opening and the closing thread
 * send them too. A bonded stream never calls it, and nothing that it sends is DTLS.
 */
typedef int32_t (*vemo_send_callback)(void* context, const void* data, int32_t size, const void* to,
                                      void* user);

/** Gives a buffer of packets, or a frame, back to the host that has sent it. */
typedef void (*vemo_release_callback)(void* data, uint32_t size, void* user);

/** One local interface of a bonded stream. Entries that are equal in every field count once. */
typedef struct vemo_local_nic {
    const char* nic_address; /**< The local IP address. Required. */
    const char* nic_name;    /**< The device to bind to, such as "eth0"; null for none. */
    uint8_t nic_flag;        /**< A backup link: it carries media only when the others have no room. */
    int32_t nic_value;       /**< The bit/s at which the link counts as full; 0 for the stream's highest. */
    uint16_t nic_port;       /**< The local UDP port; 0 lets the library choose. */
} vemo_local_nic;

/** How a stream is sent. The values in brackets are the defaults that vemo_prepare_configuration writes. */
typedef struct vemo_stream_config {
    const char* user;         /**< [null: the configured credentials] At most 128 characters are used. */
    const char* session;      /**< The password. [null: the configured credentials] At most 128 are used. */
    const char* sz_stream_id; /**< The stream's name, at most 64 characters; the path for TCP and TLS. */
    int32_t stream_id_len;    /**< The length of `sz_stream_id`. */

    const char* const* sz_hosts; /**< Server names or addresses. The first one tried is picked at random. */
    const int32_t* host_lens;    /**< The length of each. */
    int32_t num_hosts;           /**< The entries in `sz_hosts`, `host_lens` and `ports`; at least 1. */
    const uint16_t* ports;       /**< The port of each server; not 0. */

    /**
     * ms that a lost packet may take to be repaired, not negative; the server may name another. [6000]
     *
     * The store for resends limits `max_bitrate` times this latency, counted as at least 1 s, to about 4.6e9
     * (bit/s times s): at 6000 ms a `max_bitrate` above 766620886 is refused, at 2000 ms or less none. The
     * open then fails with VEMO_ERROR, once the server has answered.
     */
    int32_t max_latency;
    int32_t reserved_a;
    /** The stream's highest bitrate in bit/s. It sizes the buffers; `max_latency` limits it. [8000000] */
    int32_t max_bitrate;
    uint8_t rtp; /**< The host's buffers start with an RTP header. [0] */
    /**
     * VEMO_RATE_CONTROL_*. [none]
     *
     * Without rate control every resend that the server asks for goes out. On a link narrower than the stream
     * the resends then fill it many times over, the more so the longer the latency: 4 Mbit/s for 8 s (4 MB)
     * into 2 Mbit/s offered the link about 44 MB at 1 s of latency and 200 MB at 6 s, of which 2.1 and 2.6 MB
     * arrived. With VEMO_RATE_CONTROL_ENCODER the stream offered 8.5 and 45 MB when the host ignored the
     * target, and 4.1 and 22 MB when it followed it. So a host whose link may narrow should use the encoder's
     * rate control, and follow its target. docs/host-guide.md gives the figures.
     */
    int32_t limited;

    uint8_t stop_on_drop;   /**< Asks the server to end the session at a loss that it cannot repair. [0] */
    uint8_t auto_reconnect; /**< A failing send reopens a lost session. Must be 0 for the asynchronous and
                                 the multiplexed open. [1] */

    /** Forward error correction, in percent of the media; below 0 counts as 0. Bonding needs it. [0] */
    int32_t fec_overhead;
    /**
     * The time in ms that one FEC block covers, and over which its FEC packets then leave; a negative value
     * turns FEC off. A block also ends when it holds 127 packets with its FEC, and then cuts off the FEC of
     * the one before. So a fast stream needs a shorter time: at 20 %, 30 ms suit up to 37 Mbit/s. [30]
     */
    int32_t fec_block_ms;
    uint8_t content_aware_fec; /**< Accepted; it has no effect. [0] */

    int32_t encryption_type; /**< VEMO_CIPHER_*. [none] */
    /**
     * Hexadecimal digits, as many as the cipher needs. [null]
     * The key is configured on both sides and never told on the wire, so nothing tells a host whose server
     * lacks it, or has another: the open, every send and vemo_get_stats succeed as usual, and the receiver's
     * reports count the datagrams as received, while the server can decrypt none of the payloads and stores
     * nothing. Only the server's side shows it.
     */
    const char* encryption_key;

    /** Squeezes stuffing out on the wire. Null packets arrive in the standard form (vemo_send_frame). [1] */
    uint8_t compressed;
    uint8_t fast_connect; /**< Refused by the multiplexed open; otherwise it has no effect. [0] */

    /** With both functions set the host carries the datagrams: no socket is opened and there is no DTLS. */
    vemo_read_callback external_read;
    void* external_read_param;
    vemo_send_callback external_send;
    void* external_send_param;

    /**
     * When set, it is called exactly once for each buffer that a send has accepted (VEMO_OK or
     * VEMO_QUEUE_FLUSHED), possibly before that send returns, and never for one that was refused.
     * `compressed` must be 0. [null]
     */
    vemo_release_callback custom_memory;
    void* custom_memory_param;

    /**
     * ms of buffer for pacing a bursty stream by its PCR; 0 for none. Make it longer than the time from one
     * burst to the next. The host's time stamps are replaced by the times at which the buffers are due.
     *
     * The host must send in real time. A buffer that is more than 2 s overdue, as when a file or a backlog is
     * handed over at once, is dropped with a warning in the log, although its send has succeeded. So is what
     * waits here when the connection is lost. After a pause, pacing starts afresh. Buffers that no PCR
     * follows, such as the last ones of a stream, leave unpaced after one more second. [0]
     */
    int32_t smoothing_latency;
    int32_t timeout; /**< ms of silence that end the session; at least 2000. [0: 25 s] */

    const vemo_local_nic* local_nics; /**< One: send from it. More: bond over them. [null] */
    int32_t num_local_nics; /**< Its entries. Below 1, or with a null `local_nics`, there are none. [0] */
    /**
     * Bonds even over one interface. With `num_local_nics` 0 it bonds over all local ones, except that the
     * asynchronous and the multiplexed open refuse that. [0]
     */
    uint8_t force_bonding;

    /** Above 0, a shaper holds the stream to `max_bitrate` and queues up to this many buffers. [0] */
    int32_t max_delay_packets;
    /**
     * A full shaper refuses data (VEMO_QUEUE_FULL) instead of exceeding the bitrate. Without
     * `max_delay_packets` it queues one second. Refused with `smoothing_latency`. [0]
     */
    uint8_t enforce_bitrate;
    /**
     * Fills the link with FEC packets up to the encoder's target, so that the rate control sees what the
     * link can carry. vemo_prepare_configuration does NOT write this field: zero the record first.
     */
    uint8_t padding;

    uint8_t elementary;     /**< The host sends frames, which the library multiplexes. [0] */
    int32_t buffering;      /**< ms by which the muxer's clock trails the frames' time stamps. [250] */
    int32_t video_codec;    /**< VEMO_VIDEO_*; any value but NONE and HEVC is H.264. [H.264] */
    int32_t audio_codec;    /**< VEMO_AUDIO_*; any value but NONE and OPUS is AAC. [AAC] */
    uint8_t audio_channels; /**< Opus only. [2] */
    uint8_t scte35;         /**< The muxer carries splice cues. [0] */
    uint8_t reserved_b;

    /**
     * DTLS is always tried, and a server that does not speak it is served without. With this flag nothing is
     * sent or believed unless DTLS protects it. Refused with host I/O; no effect on TCP and TLS. [0]
     */
    uint8_t dtls_only;
    uint8_t disable_cert_verification; /**< Accepts any DTLS certificate. [0] */
    uint8_t bonding_option;            /**< A flag for the server, carried in the connect request. [0] */
    uint8_t pusher_option;             /**< Lost packets are resent on request. [1] */
    int32_t protocol;                  /**< VEMO_PROTOCOL_*. [UDP] */
    const char* dtls_text;             /**< The DTLS cipher list, in OpenSSL's form. [null: built in] */
    uint8_t reserved_c;
} vemo_stream_config;

/** Tells the encoder to produce `bitrate` bit/s. `key_frame` is set at the start and after lost packets. */
typedef void (*vemo_bitrate_callback)(uint32_t bitrate, uint8_t key_frame, void* user);

/** Lets the library steer the host's encoder. Used when `limited` is VEMO_RATE_CONTROL_ENCODER. */
typedef struct vemo_encoder_control {
    /** The highest bitrate to ask for, in bit/s. At the start, the media and their FEC together have it. */
    uint32_t enc_ctrl_max;
    uint32_t enc_ctrl_min; /**< The lowest. 0, or a value not below `max_bitrate`, means 200000. */
    /**
     * Tuning; all zero will do. In the machine's byte order:
     * bytes 0-3, a uint32_t update interval in ms: the least time between changes;
     * bytes 4-7, a uint32_t step time: the sensitivity of the rate control;
     * byte 8, the policy flag: a rate policy goes on learning (docs/rate-policy.md says when a stream has
     * one: rarely, since the host cannot ask for it); bytes 9-15 are spare.
     */
    uint8_t encoder_reserved[16];
    vemo_bitrate_callback setter; /**< Called during the open, and afterwards by the stream's thread. */
    void* setter_param;
} vemo_encoder_control;

/**
 * Asks the server to forward a stream over RTMP. The library only carries these values; their meaning is the
 * server's. A null text is an empty one, and all of them together must fit one control packet.
 */
typedef struct vemo_rtmp_config {
    const char* rtmp_text1;
    const char* rtmp_text2;
    const char* rtmp_text3;
    const char* rtmp_text4;
    const char* rtmp_text5;
    uint8_t rtmp_enabled;
    int32_t rtmp_number1;
    int32_t rtmp_number2;
    uint8_t rtmp_byte1;
    uint16_t rtmp_block_shorts[2];
    int32_t rtmp_block_words[4];
    uint8_t rtmp_block_bytes[2];
    uint16_t rtmp_block_last;
    uint8_t reserved[32];
} vemo_rtmp_config;

/**
 * What to upload and how. The texts are copied. The data come from `memory_data` if `memory_size` is above 0,
 * else from `file_handle` if that is set, else from the path `file_name`.
 *
 * An upload offers DTLS and uses it if the server does. Without DTLS its password and data travel in the
 * clear, and unless `upload_flag_d` is set so does its first request, with the password, to any server.
 */
typedef struct vemo_upload_config {
    const char* user;    /**< [null: the configured credentials] */
    const char* session; /**< The password. [null: the configured credentials] */
    /**
     * The path to read. Required also for a memory block or an open file, because what follows its last "/"
     * names the file at the server. That name may hold no control character, and no ".." step, not even
     * between backslashes, unless the target is a whole location.
     */
    const char* file_name;
    const char* host;     /**< The server's name or address. Required. */
    uint16_t port;        /**< [2088] */
    int32_t upload_value; /**< The MTU in bytes; 576 if below. DTLS adds to it. [0, or above 1500: 1462] */
    /**
     * The target. Required. Either a directory at the server ("/" for its top one), without any of the
     * characters " * : < > ? |, or a whole location with "://", which is sent as it stands. Neither may be
     * empty or hold a ".." step or a control character.
     */
    const char* upload_text_a;
    /**
     * A cap on the rate in bit/s, and the rate to start at. Without one the upload starts at a packet per
     * second and nearly doubles its rate with each report of the server, up to `max_bitrate`: with a report
     * every second, 8 Mbit/s are reached after ten seconds. Set it to `max_bitrate` to start at full speed.
     * Either way, a rate that an earlier upload of this process has found for the same server is tried first.
     * [0: none]
     */
    int64_t target_bitrate;
    int64_t max_bitrate;   /**< The rate that the server is asked to grant, in bit/s; above 0. [8000000] */
    uint8_t upload_flag_a; /**< The file is still growing, until vemo_finalize_upload. Not for memory. [0] */
    int32_t upload_encryption_type; /**< Not read. [4] */
    int64_t upload_reserved;        /**< Not read. [0] */
    uint8_t uploader_option; /**< Measures no round-trip time, so the rate does not react to that. [0] */
    uint8_t upload_flag_b;   /**< Upload flag 2, for the server. [0] */
    uint8_t disconnect_flag; /**< A flag for the server, sent if the upload is closed before its end. [0] */
    /**
     * An open FILE* of a regular file, which is uploaded from its beginning. The library takes it over: it is
     * closed by vemo_close_stream at the latest, or by vemo_upload_file if that gives no handle. It stays the
     * host's only after VEMO_INVALID_ARGUMENT, or when a memory block is sent instead. A growing file must be
     * written through another FILE*. [null]
     */
    void* file_handle;
    const void* memory_data;   /**< A block to send. It stays the host's, unchanged until the close. [null] */
    int64_t memory_size;       /**< Its size in bytes; above 0 it needs `memory_data`. Else no block. [0] */
    uint8_t upload_flag_c;     /**< Accepts any DTLS certificate. [0] */
    uint8_t upload_flag_d;     /**< DTLS only: nothing is sent unless DTLS protects it. [0] */
    const char* upload_text_b; /**< The DTLS cipher list, in OpenSSL's form. [null: built in] */
} vemo_upload_config;

/** Writes the defaults into each record that is not null. Never fails. Any thread. */
VEMO_API vemo_result vemo_prepare_configuration(vemo_stream_config* config, vemo_rtmp_config* rtmp,
                                                vemo_upload_config* upload);

/* ---- Opening and closing ------------------------------------------------------------------------------ */

/**
 * Opens a stream, trying each server once (TCP and TLS: the first only). Blocks until one has accepted it or
 * all have failed. `encoder` may be null.
 *
 * A server that does not answer is given up when it has been silent for `timeout`. The silence is first
 * looked at 4.5 s after the try began and then every second, so a try takes 4.5 s if `timeout` is shorter,
 * and else up to 1 s more than `timeout`. But it ends after 10 s when its first request, the key exchange,
 * has had no answer; VEMO_PROTOCOL_UDP_DIRECT sends the connect request first, which waits for `timeout`
 * (with 0: 10 s). So the default costs 10 s for each server. TCP and TLS give up after `timeout`. Resolving
 * a name adds its own time.
 *
 * On success `*out` is the new handle. Otherwise `*out` is untouched and the result is that of the last try:
 * VEMO_ERROR_RESOLVE, _TIMEOUT, _NETWORK, _PROTOCOL, _SERVER_FULL, _AUTHENTICATION, _CERTIFICATE or
 * VEMO_ERROR. TCP and TLS give VEMO_ERROR for every failure, such as a refused connection, a name that does
 * not resolve or a certificate that fails verification; only the log tells which.
 *
 * The local UDP port, unless `nic_port` names one, comes from 30001 to 40000 (without 37710), which the
 * streams of every process share with other programs. A port in use gets two error lines in the log and
 * another is tried: the next 11 of a sequence that the streams of the process share, then up to 89 drawn at
 * random from the whole range. VEMO_ERROR_NETWORK then says that the range is nearly full: in whatever runs
 * the taken ports lie, it fails about one open in 12,000 with 90 % of the range taken and one in 100 with
 * 95 %, and never in practice with half of it free. A full range costs 100 tries and 200 error lines, in a
 * few ms. Any other bind error, such as a `nic_address` that this machine lacks, ends the try after the 11
 * ports of the sequence, with their error lines, and a `nic_port` that is taken ends it at once; both give
 * VEMO_ERROR_NETWORK too.
 */
VEMO_API vemo_result vemo_open_stream(const vemo_encoder_control* encoder, stream_handle** out,
                                      vemo_stream_config config);

/** vemo_open_stream, with a request that the server forward the stream over RTMP. `rtmp` may be null. */
VEMO_API vemo_result vemo_open_stream_with_rtmp(const vemo_encoder_control* encoder,
                                                const vemo_rtmp_config* rtmp, stream_handle** out,
                                                vemo_stream_config config);

/** vemo_connection_status.state, and the status of an asynchronous open. */
enum {
    VEMO_STATE_DISCONNECTED = 0,
    VEMO_STATE_CONNECTING = 1,
    VEMO_STATE_CONNECTED = 2,
    VEMO_STATE_DISCONNECTING = 3,
    VEMO_STATE_RECONNECTING = 4
};

/**
 * `status` is VEMO_STATE_CONNECTED with `error` 0, or VEMO_STATE_DISCONNECTED with a result of
 * vemo_open_stream. `stream` is an opaque value, not the handle.
 */
typedef void (*vemo_open_callback)(int32_t status, vemo_result error, void* stream, void* user);

/**
 * Opens a stream to exactly one server without waiting for its answer; only resolving the name may block.
 *
 * VEMO_PROTOCOL_UDP: after VEMO_OK, `callback` is called exactly once unless the stream is closed first, at
 * the latest when vemo_open_stream would have returned. It can come before this function returns. The host
 * closes the handle after a failure too.
 *
 * TCP and TLS: it blocks like vemo_open_stream and `callback` is not called. `*out` is set, and must be
 * closed, also when the connection failed (VEMO_ERROR).
 *
 * Any other protocol, VEMO_PROTOCOL_UDP_DIRECT among them, gives VEMO_ERROR.
 */
VEMO_API vemo_result vemo_open_stream_async(vemo_open_callback callback, void* user,
                                            const vemo_encoder_control* encoder, stream_handle** out,
                                            vemo_stream_config config);

/**
 * Ends a stream or an upload and frees its handle. No callback comes after it has returned. It waits for the
 * library's threads, and over TCP and TLS for up to 2 s while the server takes what is queued. It does not
 * wait for the server otherwise, nor for resends. A null handle gives VEMO_INVALID_ARGUMENT, and two lines at
 * debug level only: the call with its handle, and that a handle was expected.
 *
 * What the muxer holds is sent first. What the shaper or the smoother still hold is dropped, and lost packets
 * are no longer resent.
 * To deliver the end of a stream whole, wait for `max_latency` before closing; with smoothing, for
 * `smoothing_latency` and one second more.
 */
VEMO_API vemo_result vemo_close_stream(stream_handle* handle);

/* ---- Sending ------------------------------------------------------------------------------------------ */

/**
 * Sends whole 188-byte transport-stream packets as one datagram: at most seven, or any number over TCP and
 * TLS. `timestamp` is their time in 90 kHz ticks.
 *
 * The bytes go out as given. Only a null `data` or a `length` below 1 gives VEMO_INVALID_ARGUMENT: the
 * library neither checks nor mends the packets, so making them whole, each 188 bytes long and starting
 * with the sync byte 0x47, is the host's. The server gets what was sent, but for one change that
 * `compressed`, the default, makes over UDP: in a datagram of whole packets, a packet of PID 0x1FFF arrives
 * as the standard null packet, 47 1F FF 10 and 184 bytes of 0xFF, whatever it held. It arrives as sent with
 * `rtp`, in a datagram whose length is not a multiple of 188, and in the rare datagram that compression
 * cannot shrink.
 *
 * VEMO_OK and VEMO_QUEUE_FLUSHED mean that the data were taken. VEMO_QUEUE_FULL, VEMO_ERROR_NOT_CONNECTED
 * and VEMO_ERROR (the session is lost, or the data are too long) mean that they were not.
 *
 * Over TCP and TLS the data wait in a queue while the server reads more slowly than they come, up to 100 MiB
 * (105 s at 8 Mbit/s). Beyond that each send gives VEMO_ERROR and an error line, and its data are dropped,
 * while the connection stays open.
 *
 * With `auto_reconnect`, every 16th failure, at most once in 5 s, reopens a lost session. That call blocks
 * like vemo_open_stream.
 */
VEMO_API vemo_result vemo_send_frame(stream_handle* handle, const uint8_t* data, int32_t length,
                                     int32_t timestamp);

/**
 * Sends a message of at most 1389 bytes to the server's RTMP output. The other values are the server's. Above
 * 1400 bytes it gives VEMO_INVALID_ARGUMENT; from 1390 to 1400, or without a session, as over TCP and TLS,
 * VEMO_ERROR.
 */
VEMO_API vemo_result vemo_send_rtmp_message(stream_handle* handle, uint32_t tag, uint32_t value, uint8_t flag,
                                            const uint8_t* data, int32_t length);

/** In place of a `pts` or `dts` that a frame does not have. */
enum { VEMO_NO_TIMESTAMP = -1 };

/**
 * Copies one frame into the muxer of an `elementary` stream, and sends what has become due. The program is
 * number 1, with its PMT on PID 32, video on 33, audio on 34 and splice cues on 35.
 *
 * Video is one access unit of less than 2 MiB in Annex B form (start codes), in decoding order, with its
 * parameter sets in front of every key frame. AAC is one frame with its ADTS header. Opus is one packet
 * behind the control header that it has in a transport stream: 0x7F, 0xE0, and the packet's size as a sum of
 * bytes of which all but the last are 255. Audio is passed on as it is, up to 65527 bytes.
 *
 * `pts` and `dts` are in 90 kHz ticks, of which 33 bits are used. Audio needs no `dts`, and video without one
 * gets one that is made from the order of the `pts` values.
 *
 * The first video frame starts the muxer (without video, the first audio frame) and goes out with the next
 * call. From then on video goes out at once, and audio when the video's `dts` has reached its `pts`, or when
 * the next picture is 100 ms later than the step between the last two (up to 400 ms) says. Up to six packets
 * wait for a full datagram, for 100 ms at most.
 *
 * The results and the reconnection are those of vemo_send_frame, but a failure concerns the muxer's output:
 * the frame waits in the muxer and must not be sent again. A frame that the muxer drops, because it is too
 * long, the stream has no such source or 600 are waiting, gives an error line and is no failure.
 */
VEMO_API vemo_result vemo_send_elementary_frame(stream_handle* handle, const uint8_t* data, int32_t length,
                                                bool is_video, int64_t pts, int64_t dts);

/** The splice_time() of SCTE 35. */
typedef struct vemo_splice_time {
    int32_t time_specified_flag;
    uint64_t pts_time; /**< 90 kHz ticks; 33 bits are used. */
} vemo_splice_time;

/** The splice_insert() of SCTE 35, with its field names. Each flag is 0 or 1. */
typedef struct vemo_splice_insert {
    uint64_t splice_event_id; /**< 32 bits are used. */
    uint8_t splice_event_cancel_indicator;
    uint8_t out_of_network_indicator;
    uint8_t program_splice_flag;
    uint8_t reserved;
    uint8_t duration_flag;
    uint8_t splice_immediate_flag;
    vemo_splice_time splice_time; /**< Of a program splice. */
    uint8_t component_count;      /**< Of a component splice. */
    uint8_t component_tag[255];
    vemo_splice_time component_splice_time[255];
    uint8_t auto_return;
    uint64_t duration; /**< 90 kHz ticks; 33 bits are used. */
    uint16_t unique_program_id;
    uint8_t avail_num;
    uint8_t avails_expected;
} vemo_splice_insert;

/**
 * Puts a splice cue into an `elementary` stream opened with `scte35`. It goes out no later than in front of
 * the next frame. Otherwise like sending a frame.
 */
VEMO_API vemo_result vemo_inject_scte35(stream_handle* handle, vemo_splice_insert splice);

/* ---- Several streams on one connection ---------------------------------------------------------------- */

/** The fields of the same names in vemo_stream_config. */
typedef struct vemo_elementary_params {
    int32_t video_codec;
    int32_t audio_codec;
    uint8_t audio_channels;
    uint8_t scte35;
} vemo_elementary_params;

/**
 * Like vemo_open_stream, for a connection that carries up to `max_streams` streams (0: as many as fit, which
 * is eight). `smoothing_latency`, `fast_connect` and `auto_reconnect` must be 0. So the defaults must be
 * changed, since `auto_reconnect` is 1 there; the error line speaks of smoothing and fast connect alone. It
 * always uses UDP.
 *
 * Each stream of the connection may be fed by a thread of its own, also while another one is being added.
 */
VEMO_API vemo_result vemo_open_multiplexed_stream(const vemo_encoder_control* encoder, int32_t max_streams,
                                                  stream_handle** out, vemo_stream_config config);

/**
 * Adds a stream and writes its index, counted from 0, or -1 on failure. `rtmp` may be null; otherwise its
 * first four texts are required. With `elementary` the stream gets a muxer as `params` describes.
 * VEMO_ERROR, with an error line, when the connection has `max_streams` already, when its session is lost,
 * or when one of those texts is null.
 */
VEMO_API vemo_result vemo_add_multiplexed_stream(stream_handle* handle, const char* stream_id,
                                                 const vemo_rtmp_config* rtmp, int32_t* index,
                                                 bool elementary, vemo_elementary_params params);

/** vemo_send_frame for the stream `index`, which must have been added, with at most 1400 bytes. */
VEMO_API vemo_result vemo_send_multiplexed_packet(stream_handle* handle, int32_t index, const uint8_t* data,
                                                  int32_t length, int32_t timestamp);

/** vemo_send_elementary_frame for the stream `index`. Null or empty data: VEMO_INVALID_ARGUMENT, no line. */
VEMO_API vemo_result vemo_send_multiplexed_frame(stream_handle* handle, int32_t index, const uint8_t* data,
                                                 int32_t length, int64_t pts, int64_t dts, bool is_video);

/** vemo_inject_scte35 for the stream `index`. */
VEMO_API vemo_result vemo_inject_scte35_to_multiplexed_stream(stream_handle* handle, int32_t index,
                                                              vemo_splice_insert splice);

/* ---- Bonding ------------------------------------------------------------------------------------------ */

/*
 * A bonded stream has one link for each of its interfaces. It is open as soon as one link is connected, and
 * lost when none is left. A link fails after 10 s of silence, or after max_latency if that is longer, and is
 * then tried again for as long as the stream lives, at most every 3 s.
 *
 * Each link has a bitrate limit that follows its path. It starts at nic_value, and can rise above that by the
 * FEC overhead. A packet goes to the next link that has room, then to a backup link, and is sent anyway when
 * all are full. Bonding always resends lost packets and uses sockets of its own: pusher_option, padding,
 * stop_on_drop and the external_* functions do not apply.
 */

/**
 * Replaces the interfaces of a bonded stream, also for later reconnects. A link stays connected when its
 * address, name and port stay, and takes the new nic_flag and nic_value. The old interfaces are kept when it
 * fails: with VEMO_INVALID_ARGUMENT for a null handle or `nics`, a `count` of 0 or an entry without
 * nic_address; with VEMO_ERROR when the stream is not bonded or not connected, or would be left without an
 * interface, as with a negative `count`.
 */
VEMO_API vemo_result vemo_update_local_ips(stream_handle* handle, const vemo_local_nic* nics, int32_t count);

/** vemo_update_local_ips with every address of this machine but loopback, link-local and tunnel ones. */
VEMO_API vemo_result vemo_set_automatic_ips(stream_handle* handle);

/* ---- Status and statistics ---------------------------------------------------------------------------- */

/** vemo_connection_status.certificate_status */
enum {
    VEMO_CERTIFICATE_VERIFIED = 0,
    VEMO_CERTIFICATE_NONE = 1,
    VEMO_CERTIFICATE_NOT_VALID = 2,
    VEMO_CERTIFICATE_VERIFICATION_FAILED = 3,
    VEMO_CERTIFICATE_SELF_SIGNED = 4,
    VEMO_CERTIFICATE_EXPIRED = 5,
    VEMO_CERTIFICATE_PREMATURE = 6,
    VEMO_CERTIFICATE_INVALID_CA = 7,
    VEMO_CERTIFICATE_HOST_MISMATCH = 8
};

typedef struct vemo_connection_status {
    uint64_t reconnects; /**< Sessions opened after the first. */
    /**
     * Seconds from the start of the try that opened the current session, the time that this try took to
     * connect included, to the last datagram from the server: it stands still while the server is silent.
     * A bonded stream counts from when its first link came up.
     */
    uint64_t connected_seconds;
    vemo_result error;          /**< Why a session last failed; 0 when none has. */
    int32_t state;              /**< VEMO_STATE_*. */
    int64_t last_change;        /**< When a session last came up or was lost, in seconds since 1970. */
    char server_address[16];    /**< Cut to fit, and not terminated when it fills the field. */
    char local_text[16];        /**< The local address that was asked for; likewise. */
    uint8_t secure;             /**< DTLS protects the stream. */
    int32_t certificate_status; /**< VEMO_CERTIFICATE_*. */
    /** The DTLS cipher and a summary of the certificate. Null unless `secure`; valid until the close. */
    const char* certificate_text1;
    uint32_t certificate_text1_len;
    const char* certificate_text2;
    uint32_t certificate_text2_len;
} vemo_connection_status;

typedef vemo_connection_status vemo_bonded_link_status;

/** From the receiver's last report. A receiver reports about once a second, and may do so more often: the
 * test server reports up to ten times a second at a stream's start, and every 50 ms and a round trip while
 * a stream pauses. Counters run from the session's start.
 */
typedef struct vemo_network_stats {
    uint64_t recv;         /**< Packets received, of every kind. */
    uint64_t net_counter1; /**< Defined by the server. */
    uint64_t net_counter2; /**< Defined by the server. */
    uint64_t dropped;      /**< Packets that the network lost, whether repaired later or not. */
    uint64_t duplicates;   /**< Packets received twice. */
    uint64_t net_counter5; /**< Defined by the server. */
    uint32_t net_value1;   /**< The bitrate received, in bit/s. */
    uint32_t net_value2;   /**< Packets received per second. */
    uint32_t jitter;       /**< ms. */
    uint32_t rtt;          /**< The round trip, in ms. */
    uint32_t net_value4;   /**< Defined by the server. */
    int64_t limiter_value; /**< The rate control's present limit in bit/s; 0 without rate control. */
    uint8_t limiter_flag;  /**< The rate control finds the link congested. */
} vemo_network_stats;

/** From the same report. */
typedef struct vemo_error_correction_stats {
    uint64_t ec_counter0; /**< Resent packets received. */
    uint64_t ec_counter1; /**< FEC packets received. */
    uint64_t ec_counter2; /**< Packets recovered by a resend. */
    uint64_t ec_counter3; /**< Packets recovered by FEC. */
    uint64_t lost;        /**< Packets that stayed missing: the only loss that a viewer sees. */
    uint64_t ec_counter5; /**< Defined by the server. */
    uint64_t ec_counter6; /**< Resends asked for. */
    uint64_t ec_counter7; /**< Defined by the server. */
    uint64_t ec_counter8; /**< FEC received: bit/s in the low 32 bits, packets per second in the high ones. */
    uint64_t ec_counter9; /**< Always 0. */
} vemo_error_correction_stats;

/**
 * Fills the outputs that are not null; at least one must be given. Any thread.
 *
 * A lost session still shows VEMO_STATE_DISCONNECTED and its `error` until the next send, which gives
 * VEMO_ERROR and lets the session go. From then on, until a reconnect (see `auto_reconnect`), this function
 * gives VEMO_ERROR with an error line on each call and writes nothing. So read the status before sending
 * again to learn why a session was lost.
 *
 * TCP and TLS write only `status->state`, and give VEMO_ERROR for `net` and `ec`. An upload leaves its
 * addresses, `last_change` and the limiter fields as they were, writes `net` and `ec` only while it runs, and
 * returns the `error` that it writes, or VEMO_OK without `status`.
 */
VEMO_API vemo_result vemo_get_stats(stream_handle* handle, vemo_connection_status* status,
                                    vemo_network_stats* net, vemo_error_correction_stats* ec);

/**
 * vemo_get_stats for one link of a bonded stream. Links are counted from 0 in the order of their addresses as
 * text, not in the order given; `status->local_text` names each. VEMO_ERROR when there is no such link, as
 * after the stream was lost, or when it is not bonded; VEMO_INVALID_ARGUMENT for an upload. A link that is
 * down has the `error` VEMO_ERROR_NETWORK, whatever the cause.
 * Only the links, not the bonded stream itself, report `secure` and the certificate.
 */
VEMO_API vemo_result vemo_get_bonded_stats(stream_handle* handle, int32_t link,
                                           vemo_bonded_link_status* status, vemo_network_stats* net,
                                           vemo_error_correction_stats* ec);

/**
 * The kernel's id of the stream's thread, as for setpriority(). It changes at a reconnect. 0 when there is
 * none, as over TCP and TLS without `elementary`. An upload gives VEMO_INVALID_ARGUMENT. Any thread.
 */
VEMO_API vemo_result vemo_get_thread(stream_handle* handle, int32_t* thread_id);

/**
 * The descriptor of the stream's UDP socket, which stays the library's; 0 when it has none or several.
 * It changes at a reconnect. An upload gives VEMO_INVALID_ARGUMENT. Any thread.
 */
VEMO_API vemo_result vemo_get_socket(stream_handle* handle, int32_t* socket);

/* ---- File upload -------------------------------------------------------------------------------------- */

/**
 * Starts an upload, or resumes it behind the bytes that the server already holds. Blocks until the server has
 * answered, or for 10 s without an answer; the data then go out on a thread of the library. Follow it with
 * vemo_get_upload_progress and end it with vemo_close_stream. Any thread.
 *
 * `*out` is the new handle if the upload is under way, and null in every other case. VEMO_OK with `*out` null
 * means that the server already holds the whole file. An empty file is uploaded like any other, and ends
 * with VEMO_OK and a total of 0. The failures are:
 *
 *   VEMO_INVALID_ARGUMENT      a required text is null, a bitrate is out of range, or a block has no data
 *   VEMO_ERROR_NO_SOURCE       the file cannot be opened, says that it is empty while it holds data (as files
 *                              under /proc do), or is no regular file but a pipe, a device or a directory
 *   VEMO_ERROR_LOCAL_FILE      the server's offset, packet size or rate does not suit the file
 *   VEMO_ERROR_REMOTE_FILE     the target or the file's name is not valid, or the server cannot store it
 *   VEMO_ERROR_UPLOAD_REFUSED  the server holds another file of that name, or will not take this one
 *   VEMO_ERROR_TIMEOUT         no answer, or the request could not be sent, as with too long a target
 *   VEMO_ERROR_RESOLVE, _AUTHENTICATION, _SERVER_FULL, _NOT_SUPPORTED, _CERTIFICATE and VEMO_ERROR
 */
VEMO_API vemo_result vemo_upload_file(stream_handle** out, vemo_upload_config config);

/**
 * Tells how far an upload is. No pointer may be null. Any thread.
 *
 * `*bytes_done` is the offset up to which the file has been sent, though perhaps not yet received.
 * `*total_bytes` is the file's size, or -1 while it grows. Both are 0 once the file has failed.
 * `*state` is VEMO_STATE_CONNECTED while the upload runs and VEMO_STATE_DISCONNECTED once it has ended.
 *
 * An upload that has ended with VEMO_OK is complete: every byte was sent, and the server has confirmed the
 * file. Any other result is why it failed: VEMO_ERROR_LOCAL_FILE if the file could not be read or has become
 * shorter, VEMO_ERROR_TIMEOUT after 25 s without a word from the server, VEMO_ERROR_END_OF_FILE if the server
 * called the file complete too soon, or the reason that the server gave. A stream has VEMO_ERROR_NO_SOURCE.
 */
VEMO_API vemo_result vemo_get_upload_progress(stream_handle* handle, int64_t* bytes_done,
                                              int64_t* total_bytes, int32_t* state);

/**
 * Says that a growing file is complete, so that the upload ends at its present end. Flush the file first.
 * It does not wait, and does nothing to a file that is not growing. VEMO_INVALID_ARGUMENT for a stream.
 * Any thread. The refusal of a stream writes no line in the log.
 */
VEMO_API vemo_result vemo_finalize_upload(stream_handle* handle);

/**
 * Sets the rate at which an upload sends new data, in bit/s, within what the server has granted and the path
 * allows. Here 0 holds the data back, until another rate is set. The rate control is not told: it goes on
 * from where `target_bitrate` let the upload start, climbing with the server's reports as that field
 * describes. So an upload configured without it starts at a packet per second whatever is set here: with a
 * report every second, 1.5 MB at 20 Mbit/s then take 10 s, against 0.7 s with `target_bitrate` at that rate.
 * VEMO_ERROR once the file has failed, and VEMO_INVALID_ARGUMENT for a stream. Any thread.
 * The refusal of a stream writes no line in the log.
 */
VEMO_API vemo_result vemo_set_upload_file_target_bitrate(stream_handle* handle, uint64_t bitrate);

#ifdef __cplusplus
}
#endif

#endif
