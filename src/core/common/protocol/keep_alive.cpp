#include "core/common/protocol/keep_alive.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

namespace {

// The bytes that must be left of a keep-alive for each block of the report to count as present.
constexpr std::size_t least_block_1 = 86;
constexpr std::size_t least_block_2 = 68;
constexpr std::size_t least_block_3 = 24;

// A PID entry has the PID in its top 13 bits and the count below.
constexpr unsigned pid_shift = 19;
constexpr std::uint32_t max_pid_count = (1u << pid_shift) - 1;

/// A rate field that the sender has no figure for.
constexpr std::uint32_t no_rate = 0;

/// The fields that a keep-alive and an alternative keep-alive have in common.
void read_report(byte_reader& in, keep_alive_2_msg& message)
{
    receiver_report& report = message.report;
    if (const auto block = next_block(in, least_block_1))
        report.network = receiver_stats_block::decode(*block);
    if (const auto block = next_block(in, least_block_2)) report.arq = receiver_stats_block_2::decode(*block);
    if (const auto block = next_block(in, least_block_3)) report.fec = receiver_stats_block_3::decode(*block);
    read_fields(in, message.flow_id, message.time, message.last_good);
}

void read_pids(byte_reader& in, pid_counts& pids)
{
    std::uint8_t entries = 0;
    in.read(entries);
    for (std::uint32_t entry = 0; entries > 0 && in.read(entry); --entries)
        pids[static_cast<std::uint16_t>(entry >> pid_shift)] = entry & max_pid_count;
}

void write_pids(byte_writer& out, const pid_counts& pids)
{
    auto entries = saturate<std::uint8_t>(pids.size());
    out.write(entries);
    for (auto pid = pids.begin(); entries > 0; ++pid, --entries)
        out.write(std::uint32_t{pid->first} << pid_shift | std::min(pid->second, max_pid_count));
}

}  // namespace

keep_alive_2_msg keep_alive_2_msg::decode(byte_view message)
{
    keep_alive_2_msg keep_alive{.header = nelt_msg_header::decode(message)};
    byte_reader in = request_body(message, V2_KEEP_ALIVE_2);
    read_report(in, keep_alive);
    in.read(keep_alive.pid_bucket);
    read_pids(in, keep_alive.pids);
    return keep_alive;
}

alt_keep_alive_msg alt_keep_alive_msg::decode(byte_view message)
{
    alt_keep_alive_msg alt{.header = nelt_msg_header::decode(message)};
    alt.keep_alive.header.build = version_build();
    byte_reader in = request_body(message, V2_ALT_KEEP_ALIVE);
    read_report(in, alt.keep_alive);
    in.read_text(alt.link_name);
    return alt;
}

bool keep_alive_2_reply::encode(byte_writer& out) const
{
    return write_reply(out, id, PROTOCOL_OK, [&] {
        write_block(out, [&] {
            write_fields(out, sent.packets, sent.bytes, sent.failed_sends);
            write_fields(out, sent.bitrate, no_rate, sent.packet_rate, sent.packet_rate_limit, sent.rtt_ms);
            write_fields(out, sent.data_refused, sent.resends_refused, sent.fec_refused);
        });
        write_block(out, [&] {
            write_fields(out, arq.resent, arq.not_stored, arq.ignored, no_rate, no_rate, arq.congestion);
        });
        write_block(out, [&] { write_fields(out, fec.packets, fec.bitrate, fec.packet_rate); });
        if (!with_extension) return;

        write_fields(out, congestion.congestion, congestion.jitter_term, congestion.rtt_term,
                     congestion.loss_term);
        out.write(pid_bucket);
        write_pids(out, pids);
    });
}

}  // namespace vemo
