/*
 * Checks what happens to a host's configuration before a stream opens: which settings are refused
 * and with what message, which values are filled in, where the credentials come from and how large
 * the buffer pool gets. The fixture starts from a configuration that is valid, and each test
 * changes the settings it is about. Refusals are read both from the result and from the captured
 * log, which is cleared between cases. Credentials belong to the whole process, so the test that
 * sets them also has to take them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/common/runtime/system.h"
#include "interface/tavrel_interface/stream_handle.h"
#include "support/log_capture.h"

namespace vemo {
namespace {

constexpr std::nullptr_t null = nullptr;

class preparation : public testing::Test {
protected:
    preparation() { reset(); }

    // Gives a valid configuration and an empty log, so that a message from one case cannot satisfy
    // the next.
    void reset()
    {
        // vemo_prepare_configuration() leaves the padding option as it finds it, so the struct is
        // zeroed first.
        config = {};
        vemo_prepare_configuration(&config, null, null);
        config.sz_stream_id = "cam1";
        config.stream_id_len = 4;
        // The configuration points into the fixture: the host list is an array of one, made of
        // these members, and lives only as long as they do.
        config.sz_hosts = &server;
        config.host_lens = &server_length;
        config.ports = &port;
        config.num_hosts = 1;
        log.clear();
    }

    // For configurations that must be accepted: value() throws if there is no result.
    tavrel_config prepared() const { return make_tavrel_config({.config = config}).value(); }

    const char* server = "127.0.0.1";
    std::int32_t server_length = 9;
    std::uint16_t port = 9;
    vemo_stream_config config{};
    test::log_capture log;
};

TEST_F(preparation, a_bad_configuration_is_refused_with_its_reason)
{
    using record = vemo_stream_config;
    // Static, because the lambdas below use them without capturing them. The bad key has the full
    // 32 digits for its cipher, so it gets past the check of the length and fails on its digits;
    // the short one is a digit below 64.
    static const std::string long_id(65, 'x'), short_key(63, 'a'), bad_key(32, 'g');
    static const vemo_local_nic nics[2] = {{.nic_address = "127.0.0.2"}, {}};
    static const std::uint16_t no_port = 0;
    // Each case gives a part of the expected log message and a function that spoils the valid
    // configuration. Where a refusal depends on several settings, the function sets them together.
    const std::pair<const char*, std::function<void(record&)>> cases[] = {
        {"compression not supported", [](record& c) { c.custom_memory = [](void*, uint32_t, void*) {}; }},
        {"time out value too low.", [](record& c) { c.timeout = 1999; }},
        {"mutually exclusive.", [](record& c) { c.smoothing_latency = c.enforce_bitrate = 1; }},
        {"encoder feedback not supported", [](record& c) { c.limited = VEMO_RATE_CONTROL_ADAPTIVE_FEC; }},
        {"fec_overhead must be > 0.", [](record& c) { c.local_nics = nics, c.num_local_nics = 2; }},
        {"nic_address expected.", [](record& c) { c.local_nics = nics + 1, c.num_local_nics = 1; }},
        {"needs a local interface.",
         [](record& c) { c.fec_overhead = c.force_bonding = 1, c.num_local_nics = -1; }},
        {"max_bitrate=0", [](record& c) { c.max_bitrate = 0; }},
        {"max_latency=-1", [](record& c) { c.max_latency = -1; }},
        {"sz_stream_id expected.", [](record& c) { c.sz_stream_id = null; }},
        {"sz_stream_id length is negative.", [](record& c) { c.stream_id_len = -1; }},
        {"sz_stream_id is too int.",
         [](record& c) { c.sz_stream_id = long_id.c_str(), c.stream_id_len = 65; }},
        {"not get out host.", [](record& c) { c.num_hosts = -1; }},
        {"not get proper host port.", [](record& c) { c.ports = &no_port; }},
        {"not get proper host port.", [](record& c) { c.ports = null; }},
        {"not get proper host address.", [](record& c) { c.sz_hosts = null; }},
        {"host_lens expected.", [](record& c) { c.host_lens = null; }},
        {"unexpected encryption type.", [](record& c) { c.encryption_type = -1; }},
        {"unexpected encryption type.", [](record& c) { c.encryption_type = 5; }},
        {"encryption key required", [](record& c) { c.encryption_type = VEMO_CIPHER_AES128; }},
        {"Expected: 64 got 63",
         [](record& c) { c.encryption_type = 2, c.encryption_key = short_key.c_str(); }},
        {"non hex digit in key",
         [](record& c) { c.encryption_type = 0, c.encryption_key = bad_key.c_str(); }},
        {"set to CODEC_NONE.", [](record& c) { c.elementary = 1, c.video_codec = c.audio_codec = 0; }},
        {"dtls_only not supported", [](record& c) {
             c.dtls_only = 1;
             c.external_read = [](void*, void*, uint32_t, void*, void*) { return 0; };
             c.external_send = [](void*, const void*, int32_t, const void*, void*) { return 0; };
         }}};

    const vemo_encoder_control encoder{};
    for (const auto& [reason, spoil] : cases) {
        reset();
        spoil(config);
        stream_handle* handle = null;
        // A refusal must leave the handle null, so that a host has nothing to close.
        EXPECT_EQ(vemo_open_stream(&encoder, &handle, config), VEMO_INVALID_ARGUMENT) << reason;
        EXPECT_EQ(handle, null);
        EXPECT_TRUE(log.contains(reason)) << reason << " is not in\n" << log.text();
    }
}

TEST_F(preparation, missing_arguments_are_refused)
{
    const std::uint8_t data[188] = {};
    const vemo_open_callback callback = [](int32_t, vemo_result, void*, void*) {};
    // This handle is prepared but never opened. It is good enough to get past the check for null,
    // so the calls that use it fail for their other arguments.
    const auto prepared_handle = vemo_prepare_stream({.config = config});
    stream_handle* const handle = prepared_handle.get();
    stream_handle* out = null;
    vemo_connection_status status{};
    std::int32_t number = 0;

    EXPECT_EQ(vemo_open_stream_async(callback, null, null, &out, config), 1) << "auto_reconnect is on";
    // With reconnecting still on, the asynchronous calls below would be refused for that and not
    // for their missing argument.
    config.auto_reconnect = 0;
    int index = 0;
    // All the calls are made, in order, while the list is built, and the results are compared
    // afterwards; the index in the message counts from 0. The message of 1401 bytes must be
    // refused before its data is read, as the array holds only 188.
    for (const vemo_result result :
         {vemo_version(null, null, null, null), vemo_configure_logging(6, log.collect, null),
          vemo_configure_logging(1, null, null), vemo_configure_credentials(null, 0, null, 0),
          vemo_open_stream(null, null, config), vemo_open_stream_async(null, null, null, &out, config),
          vemo_open_stream_async(callback, null, null, null, config), vemo_close_stream(null),
          vemo_send_frame(null, data, 188, 0), vemo_send_frame(handle, null, 188, 0),
          vemo_send_frame(handle, data, 0, 0), vemo_send_rtmp_message(null, 0, 0, 0, data, 1),
          vemo_send_rtmp_message(handle, 0, 0, 0, data, 1401), vemo_get_stats(null, &status, null, null),
          vemo_get_stats(handle, null, null, null), vemo_get_thread(null, &number),
          vemo_get_socket(handle, null)})
        EXPECT_EQ(result, VEMO_INVALID_ARGUMENT) << "call " << index++;

    // With valid arguments the same handle gives other errors, which shows that the refusals above
    // were about the arguments.
    EXPECT_EQ(vemo_send_frame(handle, data, 188, 0), VEMO_ERROR_NOT_CONNECTED);
    EXPECT_EQ(vemo_get_stats(handle, &status, null, null), VEMO_ERROR);
}

TEST_F(preparation, values_are_derived_where_the_host_leaves_them_open)
{
    // Two entries with one address are not two paths, so bonding stays off although two interfaces
    // are given.
    const vemo_local_nic twins[2] = {{.nic_address = "127.0.0.2"},
                                     {.nic_address = "127.0.0.2", .nic_name = ""}};
    const vemo_encoder_control encoder{.enc_ctrl_min = 8'000'000};
    config.local_nics = twins;
    config.num_local_nics = 2;
    config.fec_overhead = 10;
    config.enforce_bitrate = 1;

    const tavrel_config result = make_tavrel_config({.config = config, .encoder = &encoder}).value();
    EXPECT_FALSE(result.bonding);
    EXPECT_EQ(result.delay_packets, 759);
    // The encoder's minimum of 8,000,000 is replaced in the result. The host's own struct is const
    // and stays as it was.
    EXPECT_EQ(result.encoder_control->enc_ctrl_min, 200'000u);
}

TEST_F(preparation, credentials_come_from_the_stream_the_process_or_the_machine)
{
    const auto who = [this] { return prepared().user + ":" + prepared().session; };
    EXPECT_EQ(who(), "QV_" + get_host_name() + ":");

    // The 1 does not cut the name, as "global" comes back whole. The second call is refused for
    // its session of 129 characters and must leave the first one's values in place.
    EXPECT_EQ(vemo_configure_credentials("global", 1, "secret", 6), VEMO_OK);
    EXPECT_EQ(vemo_configure_credentials("other", 5, std::string(129, 's').c_str(), 129),
              VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(who(), "global:secret");
    config.user = "own";
    // User and session are looked up separately: the stream's own user goes with the session of
    // the process.
    EXPECT_EQ(who(), "own:secret");
    // This takes the session back, which also keeps it from reaching later tests in the same
    // process.
    EXPECT_EQ(vemo_configure_credentials("", 0, null, 0), VEMO_OK);
    EXPECT_EQ(who(), "own:");
    EXPECT_FALSE(log.contains("secret"));
}

TEST_F(preparation, the_pool_covers_the_latency_and_no_setting_overflows_it)
{
    struct row {
        std::int32_t bitrate, latency, smoothing;
        std::uint32_t buffers;
    };
    // A smoothing latency adds buffers, and one of -1 does no harm. In the last row the product of
    // rate and latency is far beyond 32 bits, and the result stops at 131,136, which is 131,072 +
    // 64.
    for (const row& r : {row{8'000'000, 6000, 0, 8256},
                         {8'000'000, 6000, 2000, 10082},
                         {1'000'000, 500, 0, 192},
                         {8'000'000, 0, -1, 65},
                         {INT32_MAX, INT32_MAX, INT32_MAX, 131136}})
        EXPECT_EQ(simple_tavrel::pool_buffer_count(
                      {.max_bitrate = r.bitrate, .max_latency = r.latency, .smoothing_latency = r.smoothing}),
                  r.buffers);
}

TEST(defaults, overwrite_whatever_was_there_but_the_padding_option)
{
    vemo_stream_config config;
    // A pattern other than zero shows which fields are written: one that still holds 7 was left
    // alone. A host that does not clear the struct must therefore set the padding itself.
    std::memset(&config, 7, sizeof config);
    vemo_prepare_configuration(&config, null, null);
    EXPECT_EQ(config.padding, 7);
    EXPECT_EQ(config.custom_memory, null);
    EXPECT_EQ(config.encryption_type, VEMO_CIPHER_NONE);
}

}  // namespace
}  // namespace vemo
