#pragma once

#include <cstdint>
#include <iosfwd>

namespace vemo {

/// The outcome of a session, an upload or a disconnect. The numbers travel on the wire, so a variable may
/// hold one that has no name here.
enum class status_code : std::int32_t {
    none = 0,
    unknown = 1,
    resolve = 2,
    timeout = 3,
    network = 4,
    protocol = 5,
    full = 6,
    rejected = 7,
    authentication = 8,
    end_of_file = 10,
    overflow = 11,
    redirected = 12,
    stopped = 13,
    limit = 14,
    no_source = 15,
    not_supported = 16,
    local_file_error = 17,
    remote_file_error = 18,
    reconnected = 19,
    p2p_error = 20,
    compression_error = 21,
    multiple_sources_detected = 22,
    adaptive_stream = 23,
    tcp_connect_failed = 24,
    rtmp_connect_failed = 25,
    rtmp_handshake_failed = 26,
    connection_closed = 27,
    rtmp_stream_failed = 28,
    rtmp_publish_failed = 29,
    remote_stream_closed = 30,
    rtmp_play_failed = 31,
    rtmp_protocol_malfunction = 32,
    bad_stream_data = 33,
    failed_to_open_port = 34,
    data_is_encrypted = 35,
    transcoder = 36,
    failed_to_start_program = 37,
    failed_to_access_program = 38,
    cdn_authentication = 39,
    too_many_outputs = 40,
    error = 41,
    zero_bitrate = 42,
    insufficient_bitrate = 43,
    no_multicast_data = 44,
    unaligned_timestamps = 45,
    destination_address_error = 46,
    certificate_error = 47,
    invalid_file = 48,
    unsupported_encoding = 49,
    dtls_handshake_error = 50,
    driver_not_up_to_date = 51,
    cuda_not_up_to_date = 52,
    mtu_too_large = 53,
    illegal_name = 54,
    double_rtp_header = 55,
    out_of_memory = 56,
    performance = 57,
    failed_to_listen = 58,
    failed_to_connect = 59,
    segment_upload_failed = 60,
    high_bitrate_unsupported = 61,
    ndi_stream_not_found = 62,
    failed_to_create_sink = 63,
    bitrate_latency_too_high = 64,
    bad_pid_mapping_configuration = 65,
    failed_to_bind = 66,
    failed_to_create_segment = 67,
    srp_authentication = 68,
    no_segmentation_point = 71,
    port_in_use = 72,
    source_not_adaptive = 73,
    overflow_2 = 74,
    low_target_bitrate = 75,
    not_enough_disk_space = 76,
    multiplex_error = 77,
    no_rtcp = 78,
    muxing_error = 97,
    head_request_failed = 99,
};

/// A short English text for the log; "Unknown" for a code without one.
const char* error_description(status_code code);

/// Writes the number.
std::ostream& operator<<(std::ostream& out, status_code code);

}  // namespace vemo
