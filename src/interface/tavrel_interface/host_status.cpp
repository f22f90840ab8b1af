/*
 * Copies a connection's report and statistics into the plain records that the host reads.
 * fill_status() translates the states, cuts texts to their fixed arrays, and leaves the
 * certificate to fill_certificate_fields(), whose pointers refer to strings in kept_texts.
 * fill_statistics() does the same for the counters, and adds the limiter's values after
 * fill_network_stats() has set the rest.
 */
#include "interface/tavrel_interface/host_status.h"

#include <algorithm>

namespace vemo {
namespace {

std::int32_t host_state(sink_state state)
{
    switch (state) {
    case sink_state::connecting: return VEMO_STATE_CONNECTING;
    case sink_state::start_failed: return VEMO_STATE_RECONNECTING;
    case sink_state::connected: return VEMO_STATE_CONNECTED;
    case sink_state::failing: return VEMO_STATE_DISCONNECTING;
    // Idle leaves the switch, as does a value outside the enumeration, and both count as
    // disconnected.
    case sink_state::idle: break;
    }
    return VEMO_STATE_DISCONNECTED;
}

std::int32_t host_certificate_status(certificate_status status)
{
    switch (status) {
    case certificate_status::verified: return VEMO_CERTIFICATE_VERIFIED;
    case certificate_status::not_valid: return VEMO_CERTIFICATE_NOT_VALID;
    case certificate_status::self_signed: return VEMO_CERTIFICATE_SELF_SIGNED;
    case certificate_status::expired: return VEMO_CERTIFICATE_EXPIRED;
    case certificate_status::premature: return VEMO_CERTIFICATE_PREMATURE;
    case certificate_status::invalid_ca: return VEMO_CERTIFICATE_INVALID_CA;
    case certificate_status::verification_failed: return VEMO_CERTIFICATE_VERIFICATION_FAILED;
    case certificate_status::host_mismatch: return VEMO_CERTIFICATE_HOST_MISMATCH;
    // Neither of these has a host value of its own, so the host sees them as no certificate.
    case certificate_status::bad_connection:
    case certificate_status::no_certificate: break;
    }
    return VEMO_CERTIFICATE_NONE;
}

template <std::size_t Size>
void fill_field(char (&field)[Size], const std::string& text)
{
    // Clearing first removes what a longer, earlier text left behind, since copy() writes no
    // terminator.
    std::ranges::fill(field, '\0');
    // A text of Size characters or more is cut and fills the array with no null at its end, so a
    // reader must stop at Size.
    text.copy(field, Size);
}

}  // namespace

const char* kept_texts::keep(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    // Nodes of a set do not move and nothing is erased here, so a returned pointer stays good
    // while others are added. A text that is already there yields its first pointer again.
    return m_texts.insert(text).first->c_str();
}

void fill_status(vemo_connection_status& out, const connection_report& report, kept_texts& texts)
{
    // The first connection is no reconnect: 3 connections give 2, and both 1 and 0 give 0. The
    // clamp keeps -1 from turning into a huge unsigned number.
    out.reconnects = static_cast<std::uint64_t>(std::max<std::int64_t>(report.connections - 1, 0));
    out.connected_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(report.connected_seconds, 0));
    out.error = report.error;
    out.state = host_state(report.state);
    out.last_change = report.last_change;
    fill_field(out.server_address, report.server_address);
    fill_field(out.local_text, report.local_text);
    fill_certificate_fields(out, report.secure, report.certificate, texts);
}

void fill_certificate_fields(vemo_connection_status& out, bool secure, const certificate_details& certificate,
                             kept_texts& texts)
{
    out.secure = secure;
    // An insecure connection reports no certificate, null texts and zero lengths, whatever the
    // details hold.
    out.certificate_status = secure ? host_certificate_status(certificate.status) : VEMO_CERTIFICATE_NONE;
    out.certificate_text1 = secure ? texts.keep(certificate.cipher) : nullptr;
    // The length leaves out the terminating null.
    out.certificate_text1_len = secure ? static_cast<std::uint32_t>(certificate.cipher.size()) : 0;
    out.certificate_text2 = secure ? texts.keep(certificate.details) : nullptr;
    out.certificate_text2_len = secure ? static_cast<std::uint32_t>(certificate.details.size()) : 0;
}

void fill_network_stats(vemo_network_stats& out, const receiver_statistics& received)
{
    const receiver_stats_block& network = received.network;
    out.recv = network.recv;
    // The numbers in the names differ between the two sides, so match fields by these assignments:
    // net_counter1 comes from counter_2, and net_counter5 from counter_6.
    out.net_counter1 = network.counter_2;
    out.net_counter2 = network.counter_3;
    out.dropped = network.dropped;
    out.duplicates = network.duplicates;
    out.net_counter5 = network.counter_6;
    out.net_value1 = network.bitrate;
    out.net_value2 = network.packet_rate;
    out.jitter = network.jitter;
    out.rtt = received.rtt_ms;
    out.net_value4 = network.value_12;
}

void fill_error_correction_stats(vemo_error_correction_stats& out, const receiver_statistics& received)
{
    const receiver_stats_block_2& arq = received.arq;
    const receiver_stats_block_3& fec = received.fec;
    // Assigning the whole record also resets fields that are not listed, so nothing of an earlier
    // fill survives.
    out = {.ec_counter0 = arq.arq_packets,
           .ec_counter1 = fec.fec_packets,
           .ec_counter2 = arq.arq_recovered,
           .ec_counter3 = fec.fec_recovered,
           .lost = arq.lost,
           .ec_counter5 = arq.counter_7,
           .ec_counter6 = arq.requests,
           .ec_counter7 = arq.counter_9,
           .ec_counter8 = std::uint64_t{fec.fec_packet_rate} << 32 | fec.fec_bitrate};
}

void fill_statistics(vemo_network_stats* net, vemo_error_correction_stats* ec,
                     const statistics_report& report)
{
    if (net) {
        fill_network_stats(*net, report.received);
        net->limiter_value = static_cast<std::int64_t>(report.limiter.bitrate_limit);
        net->limiter_flag = report.limiter.congested;
    }
    if (ec) fill_error_correction_stats(*ec, report.received);
}

}  // namespace vemo
