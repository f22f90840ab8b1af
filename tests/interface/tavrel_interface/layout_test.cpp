// Hosts are compiled against these layouts, so they can never change.

#include <cstddef>

#include "vemo.h"

// These checks run in the compiler, so a changed layout stops the build. The offsets are spread
// over the struct: a field that is inserted or resized moves the next one checked, even if the
// total stays the same.
static_assert(sizeof(vemo_stream_config) == 240);
static_assert(offsetof(vemo_stream_config, sz_hosts) == 32);
static_assert(offsetof(vemo_stream_config, max_latency) == 64);
static_assert(offsetof(vemo_stream_config, limited) == 80);
static_assert(offsetof(vemo_stream_config, encryption_key) == 104);
static_assert(offsetof(vemo_stream_config, external_read) == 120);
static_assert(offsetof(vemo_stream_config, smoothing_latency) == 168);
static_assert(offsetof(vemo_stream_config, padding) == 197);
static_assert(offsetof(vemo_stream_config, audio_channels) == 212);
static_assert(offsetof(vemo_stream_config, protocol) == 220);
static_assert(offsetof(vemo_stream_config, reserved_c) == 232);

static_assert(sizeof(vemo_encoder_control) == 40 && offsetof(vemo_encoder_control, setter) == 24);
static_assert(sizeof(vemo_rtmp_config) == 112 && offsetof(vemo_rtmp_config, rtmp_block_words) == 60);
static_assert(sizeof(vemo_local_nic) == 32 && offsetof(vemo_local_nic, nic_port) == 24);
static_assert(sizeof(vemo_upload_config) == 128 && offsetof(vemo_upload_config, file_handle) == 88);
static_assert(sizeof(vemo_elementary_params) == 12);
// From offset 288 there are 4104 bytes to the end, so a change to the size or number of the splice
// times shows in the total.
static_assert(sizeof(vemo_splice_insert) == 4392 &&
              offsetof(vemo_splice_insert, component_splice_time) == 288);

// The library fills in such structs in the host's memory, and a larger one would be written past
// the end of what an older host has set aside.
static_assert(sizeof(vemo_connection_status) == 104 && offsetof(vemo_connection_status, secure) == 64);
static_assert(sizeof(vemo_network_stats) == 88 && offsetof(vemo_network_stats, limiter_value) == 72);
static_assert(sizeof(vemo_error_correction_stats) == 80 && offsetof(vemo_error_correction_stats, lost) == 32);
