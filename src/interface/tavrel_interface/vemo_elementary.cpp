// The exported functions that take frames and splice cues, for a plain stream and for a multiplexed one.

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/elementary_stream.h"
#include "interface/tavrel_interface/results.h"
#include "interface/tavrel_interface/scte35_serializer.h"
#include "interface/tavrel_interface/stream_handle.h"

using namespace vemo;

namespace {

constexpr const char* plain_function = "vemo_send_elementary_frame";
constexpr const char* multiplexed_function = "vemo_send_multiplexed_frame";

/// A frame or a cue as it came from the host, not yet checked.
struct host_frame {
    // The members are set by position in the braces of the exported functions, so their order here
    // matters. The data still belongs to the host, or to the encoder in `inject`; this struct only
    // points at it.
    const std::uint8_t* data = nullptr;
    std::int32_t length = 0;
    elementary_stream::source source = elementary_stream::video;
    std::int64_t pts = VEMO_NO_TIMESTAMP;
    std::int64_t dts = VEMO_NO_TIMESTAMP;

    // Has to hold before `bytes()` is called: a negative length cast to `size_t` would become an
    // enormous size.
    bool valid() const { return data && length > 0; }
    byte_view bytes() const { return {data, static_cast<std::size_t>(length)}; }
};

elementary_stream::source source_of(bool is_video)
{
    return is_video ? elementary_stream::video : elementary_stream::audio;
}

// Turns the host's marker for a missing time into an empty optional. Zero is a real time: 0 gives
// an optional holding 0, and only VEMO_NO_TIMESTAMP gives an empty one.
optional_time time_of(std::int64_t host_time)
{
    return host_time == VEMO_NO_TIMESTAMP ? std::nullopt : optional_time(host_time);
}

// The common end of all four exported functions. `index` is empty for a plain stream, and that
// decides both the tag on the outgoing units and the function name used in reports.
vemo_result mux_and_send(stream_handle& handle, elementary_stream& stream, std::optional<int> index,
                         const host_frame& frame)
{
    // Units are stamped with the 90 kHz clock at the moment they are sent, not with the frame's
    // `pts`; the frame's own times travel in the sample's properties. Without an index the units
    // go out under the tag of the main stream.
    const auto send = [&handle, tag = index.value_or(simple_tavrel::main_stream)](byte_view unit) {
        return handle.send(unit, static_cast<std::uint32_t>(now_90khz()), tag);
    };
    const elementary_stream::caller from{
        .function = index ? multiplexed_function : plain_function, .stream_index = index, .send = send};
    const media_sample::properties properties{
        .source_index = frame.source, .pts = time_of(frame.pts), .dts = time_of(frame.dts)};

    vemo_result result = stream.send_frame(std::make_shared<media_sample>(frame.bytes(), properties), from);
    // After a refused send the connection may be restored. On success the stream is drained and
    // not given the frame again, since `send_frame` has already received it. If no reconnection
    // was tried, the first result stands.
    if (!is_accepted(result)) {
        const stream_handle::reconnection outcome = handle.reconnect_if_due(from.function);
        if (outcome == stream_handle::reconnection::succeeded) result = stream.drain(from);
        if (outcome == stream_handle::reconnection::failed) result = VEMO_ERROR;
    }
    // A cue's bytes are the library's own.
    return frame.source == elementary_stream::scte35 ? result
                                                     : handle.release_if_accepted(result, frame.bytes());
}

vemo_result send_plain(stream_handle* handle, const host_frame& frame)
{
    constexpr const char* function = plain_function;
    VEMO_LOG(debug, general) << function << " - h=0x" << hex_address(handle)
                             << "  buf=" << hex_address(frame.data) << " len=" << frame.length
                             << " index=" << frame.source;
    if (!handle) return refuse(function, " - expected stream handler");
    if (!frame.valid()) return refuse(function, " - expected frame buffer with positive length");

    // The muxer of a plain stream is kept under index 0.
    if (const auto stream = handle->muxers.find(0))
        return mux_and_send(*handle, *stream, std::nullopt, frame);
    // The suffix tells two cases apart in the message: no muxers at all, or some muxers but none
    // at index 0.
    return refuse(function, " - invalid stream_handle object.",
                  handle->muxers.empty() ? "" : " muxer not found at index 0");
}

vemo_result send_multiplexed(stream_handle* handle, std::int32_t index, const host_frame& frame)
{
    constexpr const char* function = multiplexed_function;
    if (!handle) return refuse(function, " - expected stream handler");
    // `vemo_add_multiplexed_stream` adds a muxer only for an elementary stream, so a multiplexed
    // handle that carries nothing but ready-made packets is refused here.
    if (!handle->is_multiplexed() || handle->muxers.empty())
        return refuse(plain_function, " - invalid stream_handle object.");
    if (!frame.valid()) return VEMO_INVALID_ARGUMENT;

    // The index is the one returned when the stream was added. One that was added without
    // `elementary` has no muxer and falls through to the refusal below.
    if (const auto stream = handle->muxers.find(index)) return mux_and_send(*handle, *stream, index, frame);
    return refuse(function, " - invalid stream_handle object. muxer not found at index=", index);
}

// Serialises the cue once and leaves the route to `send`, so that plain and multiplexed streams
// share this code. The cue then passes through the same checks as a frame.
template <class Send>
vemo_result inject(const vemo_splice_insert& splice, Send send)
{
    // `section` below is a view into this encoder, so the encoder has to live until `send` has
    // returned.
    exp_golomb_encoder cue;
    if (!serialize_scte35(cue, splice)) return VEMO_ERROR;
    // The muxer writes a pointer_field of its own.
    const byte_view section = cue.data().subspan(1);
    // Both times are left at VEMO_NO_TIMESTAMP and so reach the muxer as empty optionals. The
    // scte35 source also keeps `mux_and_send` from releasing these bytes as if they were a host
    // buffer.
    return send({section.data(), static_cast<std::int32_t>(section.size()), elementary_stream::scte35});
}

}  // namespace

vemo_result vemo_send_elementary_frame(stream_handle* handle, const uint8_t* data, int32_t length,
                                       bool is_video, int64_t pts, int64_t dts)
{
    return guarded(__func__, [&] {
        return send_plain(handle, {data, length, source_of(is_video), pts, dts});
    });
}

vemo_result vemo_send_multiplexed_frame(stream_handle* handle, int32_t index, const uint8_t* data,
                                        int32_t length, int64_t pts, int64_t dts, bool is_video)
{
    return guarded(__func__, [&] {
        // `is_video` is the last parameter here but comes before the times in
        // `vemo_send_elementary_frame`. Both are put into the order of `host_frame`, so the braces
        // must not simply follow the parameter list.
        return send_multiplexed(handle, index, {data, length, source_of(is_video), pts, dts});
    });
}

vemo_result vemo_inject_scte35(stream_handle* handle, vemo_splice_insert splice)
{
    return guarded(__func__, [&] {
        return inject(splice, [&](const host_frame& cue) { return send_plain(handle, cue); });
    });
}

vemo_result vemo_inject_scte35_to_multiplexed_stream(stream_handle* handle, int32_t index,
                                                     vemo_splice_insert splice)
{
    return guarded(__func__, [&] {
        return inject(splice, [&](const host_frame& cue) { return send_multiplexed(handle, index, cue); });
    });
}
