#pragma once

// The plain values that pass between an uploader and its owner.

#include "core/common/runtime/fixed_text.h"
#include "sinks/base/sink_types.h"
#include "sinks/upload/file_source.h"

namespace vemo {

enum class upload_state {
    created = 0,
    no_source = 1,      ///< The file, block or stream could not be opened.
    source_failed = 2,  ///< The file failed later, or does not suit the server's terms.
    unresolved = 3,
    connecting = 4,
    bad_target = 5,     ///< Refused here or by the server.
    size_mismatch = 6,  ///< The server holds a file of that name with another size.
    denied = 7,         ///< The server will not store this file.
    refused = 8,        ///< The server refused for another reason, or reported a file error.
    uploading = 9,
    stopped = 11,
    failed = 12,
    finished = 13,  ///< The whole file is at the server.
    not_authenticated = 14,
    stopped_by_server = 15,
    unavailable = 16,  ///< The server is full, or takes no uploads.
    no_room = 17,      ///< The server took the session but has no room for the file.
    bad_certificate = 18,
};

struct upload_options {
    user_id_text user{};
    stream_key_text password{};
    std::string host{};
    std::uint16_t port = 0;
    /// A directory at the server, or a whole location with "://".
    std::string target{};
    std::uint64_t bitrate = 0;      ///< What the server is asked for, in bits/s.
    std::uint64_t bitrate_cap = 0;  ///< In bits/s; 0 for none.
    bool flag_1 = true;             ///< Carried for the server.
    bool flag_2 = false;            ///< Carried for the server.
    std::int32_t mtu = 0;           ///< 0 for the default.
    bool verify_certificate = true;
    bool dtls_only = false;
    std::string dtls_ciphers{};
};

struct upload_progress {
    std::int64_t total = 0;  ///< In bytes; -1 while the file grows, and 0 without a source.
    std::int64_t done = 0;   ///< The offset up to which the file has been sent; 0 without a source.
    upload_state state = upload_state::created;
    sink_state sink = sink_state::idle;
    source_state source = source_state::stopped;
    // These three outlast the sink and the source.
    status_code sink_error = status_code::none;
    status_code source_error = status_code::none;
    file_source::file_status source_status = file_source::file_status::ok;
    bool dtls = false;
};

}  // namespace vemo
