#pragma once

/// From the sinks' status and statistics to the host's records.

#include <mutex>
#include <set>
#include <string>

#include "core/common/protocol/certificate_details.h"
#include "sinks/base/sink_types.h"
#include "vemo.h"

namespace vemo {

/// Keeps the texts that the host has been given pointers to, for as long as its handle lives. Each distinct
/// text is kept once, however often the host asks. Usable from any thread.
class kept_texts {
public:
    const char* keep(const std::string& text);

private:
    std::mutex m_mutex;
    std::set<std::string> m_texts;
};

/// The state of one connection: a stream's, or that of one of its links.
struct connection_report {
    sink_state state = sink_state::idle;
    vemo_result error = VEMO_OK;
    std::int64_t connections = 0;
    std::int64_t connected_seconds = 0;
    /// Seconds since 1970.
    std::int64_t last_change = 0;
    std::string server_address;
    std::string local_text;
    bool secure = false;
    certificate_details certificate;
};

/// The statistics of one connection.
struct statistics_report {
    receiver_statistics received;
    limiter_info limiter;
};

void fill_status(vemo_connection_status& out, const connection_report& report, kept_texts& texts);
void fill_certificate_fields(vemo_connection_status& out, bool secure, const certificate_details& certificate,
                             kept_texts& texts);

/// Leaves the limiter's fields alone.
void fill_network_stats(vemo_network_stats& out, const receiver_statistics& received);
void fill_error_correction_stats(vemo_error_correction_stats& out, const receiver_statistics& received);
/// Fills, whole, the records that are not null.
void fill_statistics(vemo_network_stats* net, vemo_error_correction_stats* ec,
                     const statistics_report& report);

}  // namespace vemo
