// The exported functions that open, feed and close a stream.

#include "core/common/protocol/session_messages.h"
#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/results.h"
#include "interface/tavrel_interface/stream_handle.h"

using namespace vemo;

namespace {

// The largest payload of one message, inclusive.
constexpr std::int32_t max_rtmp_message_bytes = 1400;

}  // namespace

vemo_result vemo_open_stream_with_rtmp(const vemo_encoder_control* encoder, const vemo_rtmp_config* rtmp,
                                       stream_handle** out, vemo_stream_config config)
{
    constexpr const char* function = "vemo_open_stream_with_rtmp";
    return guarded(function, [&]() -> vemo_result {
        if (!out) return refuse("vemo_open_stream - out_stream_handler pointer expected.");
        // The handle is owned locally until the connection stands, so each early return below
        // destroys it.
        auto handle =
            vemo_prepare_stream({.config = config, .encoder = encoder, .rtmp = rtmp, .discover_nics = true});
        if (!handle) return VEMO_INVALID_ARGUMENT;

        // Read from the prepared stream and kept in a variable, because `handle` is empty once it
        // has been released and the hint further down still needs the answer.
        const bool over_tcp = handle->tavrel->config().over_tcp();
        const vemo_result result = over_tcp ? handle->connect_tcp(function) : handle->connect(function);
        // From here the host owns the handle and has to close it. On failure `*out` is not
        // touched.
        if (result == VEMO_OK) *out = handle.release();
        // A hint for one case only: the server was asked for RTMP output, the connection did not
        // use TCP, and the result was VEMO_ERROR. Other failures get no such line.
        if (result == VEMO_ERROR && rtmp && !over_tcp)
            VEMO_LOG(error, general) << function << " - check if automatic rtmp output allowed in pellorin";
        return result;
    });
}

// The same opening without an RTMP output, plus one log line that records the arguments and the
// result.
vemo_result vemo_open_stream(const vemo_encoder_control* encoder, stream_handle** out,
                             vemo_stream_config config)
{
    return guarded(__func__, [&] {
        const vemo_result result = vemo_open_stream_with_rtmp(encoder, nullptr, out, config);
        // The call above has already refused a null `out`, so `result` holds that refusal. The
        // return here keeps the log line below from depending on a null pointer.
        if (!out) return fail_with(result, "vemo_open_stream failed. null handle parameter");
        // `*out` is read only on VEMO_OK, since a failed opening leaves it unwritten and it may
        // hold anything.
        VEMO_LOG(info, general) << "vemo_open_stream - h=0x"
                                << hex_address(result == VEMO_OK ? *out : nullptr)
                                << " enc_ctrl_max=" << (encoder ? encoder->enc_ctrl_max : 0) << " setter=0x"
                                << hex_address(encoder ? encoder->setter : nullptr) << " return=" << result;
        return result;
    });
}

vemo_result vemo_open_stream_async(vemo_open_callback callback, void* user,
                                   const vemo_encoder_control* encoder, stream_handle** out,
                                   vemo_stream_config config)
{
    constexpr const char* function = "vemo_open_stream_async";
    return guarded(function, [&]() -> vemo_result {
        if (!out) return refuse(function, " - out_stream_handle pointer expected.");
        // Exactly one host is accepted; 0 and 2 are both refused, as is automatic reconnection.
        if (config.num_hosts != 1 || config.auto_reconnect)
            return refuse(function, " - reconnect and multiple hosts not supported in async mode.");
        if (!callback) return refuse(function, " - callback expected.");
        auto handle = vemo_prepare_stream({.config = config, .encoder = encoder});
        if (!handle) return VEMO_INVALID_ARGUMENT;

        vemo_result result = VEMO_OK;
        // TCP is tested first, so a stream that runs over TCP never reaches the protocol check.
        // For the others only UDP is taken, and `start` receives the callback along with the
        // host's `user` pointer.
        if (handle->tavrel->config().over_tcp())
            result = handle->connect_tcp(function);
        else if (config.protocol != VEMO_PROTOCOL_UDP)
            return fail_with(VEMO_ERROR, function, "- protocol not supported ");
        else if (!handle->tavrel->start({callback, user}))
            return fail_with(VEMO_ERROR, function, " start error");
        *out = handle.release();
        return result;
    });
}

vemo_result vemo_close_stream(stream_handle* handle)
{
    return guarded(__func__, [&] {
        VEMO_LOG(debug, general) << "vemo_close_stream - h=0x" << hex_address(handle);
        if (!handle) {
            VEMO_LOG(debug, general) << "vemo_close_stream - expected stream handler";
            return VEMO_INVALID_ARGUMENT;
        }
        // Ends the ownership that the opening functions gave to the host. The pointer is dead
        // afterwards, so it must not be used in any other call or closed again.
        delete handle;
        VEMO_LOG(debug, general) << "vemo_close_stream - done";
        return VEMO_OK;
    });
}

vemo_result vemo_send_frame(stream_handle* handle, const uint8_t* data, int32_t length, int32_t timestamp)
{
    constexpr const char* function = "vemo_send_frame";
    return guarded(function, [&]() -> vemo_result {
        VEMO_LOG(debug, general) << function << " - h=0x" << hex_address(handle)
                                 << "  buf=" << hex_address(data) << " len=" << length;
        if (!handle) return refuse(function, " - expected stream handler");
        if (!data || length <= 0) return refuse(function, " - expected frame buffer with positive length");
        if (!handle->tavrel) return refuse(function, " - invalid stream_handle object.");

        // A view of the host's buffer, not a copy, so the buffer has to stay valid through both
        // possible attempts.
        const byte_view packets(data, static_cast<std::size_t>(length));
        // Sending and releasing are kept together because they may run twice. Each attempt passes
        // its own result to `release_if_accepted`, so a refused first attempt followed by an
        // accepted second is judged correctly both times.
        const auto send = [&] {
            const vemo_result result =
                handle->send(packets, static_cast<std::uint32_t>(timestamp), simple_tavrel::main_stream);
            return handle->release_if_accepted(result, packets);
        };
        const vemo_result result = send();
        if (is_accepted(result)) return result;
        // At most one retry is made. After a successful reconnection the same packets are sent
        // again and that second result is final, even if it is a refusal. With `not_tried` the
        // host gets the result of the first attempt.
        switch (handle->reconnect_if_due(function)) {
        case stream_handle::reconnection::succeeded: return send();
        case stream_handle::reconnection::failed: return VEMO_ERROR;
        case stream_handle::reconnection::not_tried: break;
        }
        return result;
    });
}

vemo_result vemo_send_rtmp_message(stream_handle* handle, uint32_t tag, uint32_t value, uint8_t flag,
                                   const uint8_t* data, int32_t length)
{
    constexpr const char* function = "vemo_send_rtmp_message";
    return guarded(function, [&]() -> vemo_result {
        if (!handle) return refuse(function, " - expected stream handler");
        // A message may be empty: lengths 0 to 1400 pass. `data` must not be null even when the
        // length is 0.
        if (!data || length < 0 || length > max_rtmp_message_bytes)
            return refuse(function, " - expected frame buffer with positive length");
        // The handle of an upload has no `tavrel` and is turned away here.
        if (!handle->tavrel) return refuse(function, " - invalid stream_handle object.");

        const rtmp_message_record message{
            .value = value, .flag = flag, .data = {data, static_cast<std::size_t>(length)}};
        // The record only refers to the host's bytes. Unlike `vemo_send_frame`, this path neither
        // reconnects nor releases the buffer: a failed send is reported as VEMO_ERROR and
        // repeating it is up to the host.
        return handle->tavrel->send_rtmp_message(tag, message) ? VEMO_OK : VEMO_ERROR;
    });
}
