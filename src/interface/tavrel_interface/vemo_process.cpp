// The exported functions that concern the whole process.

#include <cstring>

#include "core/common/runtime/fixed_text.h"
#include "core/common/runtime/version.h"
#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/credentials.h"

using namespace vemo;

namespace {

// Replaces the whole record, so whatever the host had set before is lost, apart from the padding
// byte. Hosts must ask for the defaults first and set their own values afterwards.
void write_defaults(vemo_stream_config& config)
{
    // The padding field is the host's to set, and may not even be initialised.
    std::uint8_t padding;
    // The byte is saved because the assignment below overwrites the entire struct. `memcpy`
    // carries it over without interpreting its value.
    std::memcpy(&padding, &config.padding, 1);
    // Members that are not named here do not keep their old contents: they get their default
    // initialiser, or zero if they have none.
    config = {.max_latency = 6000,
              .max_bitrate = 8'000'000,
              .auto_reconnect = 1,
              .fec_block_ms = 30,
              .encryption_type = VEMO_CIPHER_NONE,
              .compressed = 1,
              .buffering = 250,
              .video_codec = VEMO_VIDEO_H264,
              .audio_codec = VEMO_AUDIO_AAC,
              .audio_channels = 2,
              .pusher_option = 1};
    std::memcpy(&config.padding, &padding, 1);
}

// Clears the record except for the first 8 bytes of `reserved`, which keep what the host had
// there. If `reserved` were 32 bytes long, bytes 0 to 7 would stay and 8 to 31 would become zero.
void write_defaults(vemo_rtmp_config& rtmp)
{
    constexpr std::size_t kept_bytes = 8;
    // Covers whatever is declared before `reserved`. A new member placed there is cleared without
    // a change here, while one placed after `reserved` would not be.
    std::memset(&rtmp, 0, offsetof(vemo_rtmp_config, reserved));
    // `reserved` must not be shorter than `kept_bytes`, or the unsigned subtraction would wrap to
    // a huge count.
    std::memset(rtmp.reserved + kept_bytes, 0, sizeof rtmp.reserved - kept_bytes);
}

void write_defaults(vemo_upload_config& upload)
{
    upload = {.port = 2088, .max_bitrate = 8'000'000, .upload_encryption_type = VEMO_CIPHER_NONE};
}

}  // namespace

// Each pointer is optional and a null one is skipped, so a host can prepare just the record it
// needs. Even three null pointers give VEMO_OK.
vemo_result vemo_prepare_configuration(vemo_stream_config* config, vemo_rtmp_config* rtmp,
                                       vemo_upload_config* upload)
{
    if (config) write_defaults(*config);
    if (rtmp) write_defaults(*rtmp);
    if (upload) write_defaults(*upload);
    return VEMO_OK;
}

vemo_result vemo_version(int32_t* major, int32_t* minor, int32_t* patch, int32_t* build)
{
    if (major) *major = version_major();
    if (minor) *minor = version_minor();
    if (patch) *patch = version_patch();
    if (build) *build = version_build();
    // Null pointers are skipped one by one, and the call is refused only if all four are null.
    return major || minor || patch || build ? VEMO_OK : VEMO_INVALID_ARGUMENT;
}

vemo_result vemo_configure_logging(int32_t level, vemo_log_callback callback, void* user)
{
    return guarded(__func__, [&] {
        // Both ends of the level range are accepted. A callback is required at every level,
        // VEMO_LOG_OFF included.
        if (level < VEMO_LOG_OFF || level > VEMO_LOG_FATAL || !callback) return VEMO_INVALID_ARGUMENT;
        logger::instance().configure(level, callback, user);
        return VEMO_OK;
    });
}

vemo_result vemo_configure_credentials(const char* user, int32_t user_len, const char* session,
                                       int32_t session_len)
{
    constexpr const char* function = "vemo_configure_credentials";
    constexpr auto max_length = static_cast<std::int32_t>(fixed_text::capacity);
    return guarded(function, [&] {
        // The session text is represented in this line by its length alone.
        VEMO_LOG(info, general) << function << " - user=" << text_or_empty(user)
                                << " password_len=" << session_len;
        // Filled locally and published only once the checks have passed, so a refused call leaves
        // the earlier credentials in force.
        credentials global;
        if (!check_string_argument(user, user_len, max_length, global.user, function, "user"))
            return VEMO_INVALID_ARGUMENT;
        // A missing session is no error: the user is still stored, with a warning. A session that
        // is given but fails its check refuses the whole call, the user included.
        if (!session) {
            VEMO_LOG(warning, general) << function << " - session not provided.";
        } else if (!check_string_argument(session, session_len, max_length, global.session, function,
                                          "session")) {
            VEMO_LOG(info, general) << function << " - bad password";
            return VEMO_INVALID_ARGUMENT;
        }
        set_global_credentials(std::move(global));
        return VEMO_OK;
    });
}
