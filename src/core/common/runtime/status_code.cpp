/*
 * Gives a status code its two printed forms: a fixed English text from error_description and the
 * bare number from the stream operator. The two are independent, so a log line that should show
 * both has to ask for both.
 */
#include "core/common/runtime/status_code.h"

#include <ostream>

namespace vemo {

// The result is a string literal: it is never null, lives as long as the process and must not be
// freed. Texts are not unique, so a code cannot be recovered from its text; compare codes instead.
const char* error_description(status_code code)
{
    using enum status_code;
    // There is no default label, which lets a compiler that warns about unhandled enumerators
    // point out a new code that has no text yet.
    switch (code) {
    case none: return "None";
    case unknown: return "Unknown";
    case resolve: return "Resolve";
    case timeout: return "Timeout";
    case network: return "Network";
    case protocol: return "Protocol";
    case full: return "Full";
    case rejected: return "Rejected";
    case authentication: return "Authentication";
    case end_of_file: return "End of file";
    case overflow: return "Overflow";
    case redirected: return "Redirected";
    case stopped: return "Stopped";
    case limit: return "Limit";
    case no_source: return "No Source";
    case not_supported: return "Not Supported";
    case local_file_error: return "Local file error";
    case remote_file_error: return "Remote file error";
    case reconnected: return "Reconnected";
    case p2p_error: return "P2P error";
    case compression_error: return "Compression error";
    case multiple_sources_detected: return "Multiple sources detected";
    case adaptive_stream: return "Adaptive stream";
    case tcp_connect_failed: return "TCP connect failed";
    case rtmp_connect_failed: return "RTMP connect failed";
    case rtmp_handshake_failed: return "RTMP handshake failed";
    case connection_closed: return "Connection closed";
    case rtmp_stream_failed: return "RTMP stream failed";
    case rtmp_publish_failed: return "RTMP publish failed";
    case remote_stream_closed: return "Remote stream closed";
    case rtmp_play_failed: return "RTMP play failed";
    case rtmp_protocol_malfunction: return "RTMP protocol malfunction";
    // This text also begins with the word that stands alone for the timeout code, so a search for
    // it in printed output finds both.
    case bad_stream_data: return "Timeout, Bad stream data";
    case failed_to_open_port: return "Failed to open port";
    case data_is_encrypted: return "Data is encrypted";
    case transcoder: return "Transcoder";
    case failed_to_start_program: return "Failed to start program";
    case failed_to_access_program: return "Failed to access program";
    case cdn_authentication: return "Akamai authentication";
    case too_many_outputs: return "Over max outputs configuration";
    case error: return "Error";
    case zero_bitrate: return "Zero bitrate";
    case insufficient_bitrate: return "Insufficient bitrate";
    case no_multicast_data: return "No multicast data";
    case unaligned_timestamps: return "Unaligned timestamps";
    case destination_address_error: return "Destination address error";
    case certificate_error: return "Certificate error";
    case invalid_file: return "Invalid file";
    case unsupported_encoding: return "Unsupported encoding";
    case dtls_handshake_error: return "DTLS handshake error";
    case driver_not_up_to_date: return "Driver not up to date";
    case cuda_not_up_to_date: return "Cuda not up to date";
    case mtu_too_large: return "Too large MTU";
    case illegal_name: return "Illegal name";
    case double_rtp_header: return "Double RTP header";
    case out_of_memory: return "Out of memory";
    case performance: return "Performance";
    case failed_to_listen: return "Failed to enter listening state";
    case failed_to_connect: return "Failed to connect";
    // One code serves both HLS and DASH, so the text cannot tell which of them failed.
    case segment_upload_failed: return "HLS/DASH failed to upload";
    case high_bitrate_unsupported: return "Remote version doesn't support high bitrate";
    case ndi_stream_not_found: return "NDI Stream not found";
    case failed_to_create_sink: return "Failed to create sink";
    case bitrate_latency_too_high: return "Max bitrate times latency too high";
    case bad_pid_mapping_configuration: return "Bad PID mapping configuration";
    case failed_to_bind: return "Failed to bind";
    case failed_to_create_segment: return "Failed to create segment";
    case srp_authentication: return "Wrong DTLS-SRP username or password";
    case no_segmentation_point: return "No valid segmentation point found";
    case port_in_use: return "Port in use";
    case source_not_adaptive: return "Source not adaptive";
    // Same text as the overflow code; only the number tells the two apart.
    case overflow_2: return "Overflow";
    case low_target_bitrate: return "Low target bitrate";
    case not_enough_disk_space: return "Not enough disk space";
    case multiplex_error: return "Multiplex error";
    // The duration is part of the fixed text and is not computed, so it does not follow a change
    // to a time limit elsewhere.
    case no_rtcp: return "Didn't receive RTCP packets for 10 seconds";
    case muxing_error: return "Muxing error";
    case head_request_failed: return "Head request failed";
    }
    // Reached by a value that matches no case, such as an integer cast to status_code. It reads
    // the same as the unknown code, and without it such a value would run off the end of the
    // function, which is undefined.
    return "Unknown";
}

// Writes the number, not the description, and returns the stream so that insertions can be
// chained.
std::ostream& operator<<(std::ostream& out, status_code code)
{
    // The cast selects the stream's integer output. A scoped enumeration does not convert by
    // itself, and inserting the code uncast would call this same operator without end. Formatting
    // already set on the stream, such as hexadecimal, applies to the number.
    return out << static_cast<std::int32_t>(code);
}

}  // namespace vemo
