#include "core/common/protocol/receiver_report.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

receiver_stats_block receiver_stats_block::decode(byte_view block)
{
    receiver_stats_block stats;
    byte_reader in = block_fields(block);
    read_fields(in, stats.recv, stats.counter_2, stats.counter_3, stats.dropped, stats.duplicates,
                stats.counter_6);
    read_fields(in, stats.bitrate, stats.value_8, stats.packet_rate, stats.jitter, stats.value_11,
                stats.value_12);
    read_fields(in, stats.average_jitter, stats.jitter_ratio, stats.receive_time);
    return stats;
}

receiver_stats_block_2 receiver_stats_block_2::decode(byte_view block)
{
    receiver_stats_block_2 stats;
    byte_reader in = block_fields(block);
    read_fields(in, stats.arq_packets, stats.arq_bitrate, stats.arq_packet_rate, stats.arq_recovered,
                stats.lost);
    read_fields(in, stats.almost_dropped, stats.counter_7, stats.requests, stats.counter_9);
    read_fields(in, stats.value_10, stats.counter_11);
    return stats;
}

receiver_stats_block_3 receiver_stats_block_3::decode(byte_view block)
{
    receiver_stats_block_3 stats;
    byte_reader in = block_fields(block);
    read_fields(in, stats.fec_packets, stats.fec_bitrate, stats.fec_packet_rate, stats.fec_recovered);
    return stats;
}

}  // namespace vemo
