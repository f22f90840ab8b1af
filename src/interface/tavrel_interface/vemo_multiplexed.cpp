// The exported functions that open a multiplexed connection, add streams to it and send their packets.

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/stream_handle.h"

using namespace vemo;

namespace {

// The limit for the bytes of one call, inclusive: 1400 is taken, 1401 is refused.
constexpr std::int32_t max_packet_bytes = 1400;

}  // namespace

vemo_result vemo_open_multiplexed_stream(const vemo_encoder_control* encoder, int32_t max_streams,
                                         stream_handle** out, vemo_stream_config config)
{
    constexpr const char* function = "vemo_open_multiplexed_stream";
    return guarded(function, [&]() -> vemo_result {
        if (!out) return refuse(function, " - out_stream_handler pointer expected.");
        // Checked before anything is prepared, so a refused configuration costs no connection and
        // leaves `*out` unwritten.
        if (config.smoothing_latency != 0 || config.fast_connect || config.auto_reconnect)
            return refuse(function, " - multiplexng doesn't support smoothing or fast connect.");
        auto handle = vemo_prepare_stream({.config = config, .encoder = encoder, .max_streams = max_streams});
        if (!handle) return VEMO_INVALID_ARGUMENT;

        const vemo_result result = handle->connect("vemo_open_stream");
        // Ownership passes to the host only on VEMO_OK, and the host ends it with
        // `vemo_close_stream`. On any other result the local owner destroys the handle on return
        // and `*out` is left as it was.
        if (result == VEMO_OK) *out = handle.release();
        return result;
    });
}

vemo_result vemo_add_multiplexed_stream(stream_handle* handle, const char* stream_id,
                                        const vemo_rtmp_config* rtmp, int32_t* index, bool elementary,
                                        vemo_elementary_params params)
{
    constexpr const char* function = "vemo_add_multiplexed_stream";
    return guarded(function, [&]() -> vemo_result {
        // The host may read the index without looking at the result.
        if (index) *index = -1;
        // `index` is tested here as well as above: it is optional for the reset to -1, but without
        // it the host could not address the new stream.
        if (!handle || !handle->is_multiplexed() || !index)
            return refuse(function, " - expected multiplexed stream handler");
        if (!stream_id) return refuse(function, " - expected stream id");

        // The connection hands out the index, and an empty answer means that no stream was
        // started. Nothing has been recorded in the handle by then, so there is nothing to undo.
        const std::optional<int> added = handle->tavrel->start_added_stream(stream_id, rtmp);
        if (!added) return VEMO_ERROR;
        // The muxer is filed under the index just received, which is how
        // `vemo_send_multiplexed_frame` finds it. A stream without one takes packets through
        // `vemo_send_multiplexed_packet`.
        if (elementary) handle->muxers.add(*added, params, function);
        // `has_added_stream` is what lets packets through later, so the index is noted before the
        // host learns it.
        handle->note_added_stream(*added);
        *index = *added;
        return VEMO_OK;
    });
}

vemo_result vemo_send_multiplexed_packet(stream_handle* handle, int32_t index, const uint8_t* data,
                                         int32_t length, int32_t timestamp)
{
    constexpr const char* function = "vemo_send_multiplexed_packet";
    return guarded(function, [&]() -> vemo_result {
        if (!handle) return refuse(function, " - expected stream handler");
        if (!data || length <= 0) return refuse(function, " - expected frame buffer with positive length");
        if (length > max_packet_bytes)
            return refuse(function, " - buffer too big. Max size=", max_packet_bytes, " received: ", length);
        if (!handle->is_multiplexed()) return refuse(function, " - invalid stream_handle object.");
        // The server has never been told of a stream that was not added.
        if (!handle->has_added_stream(index)) return refuse(function, " - invalid stream index ", index);

        const byte_view packets(data, static_cast<std::size_t>(length));
        // The timestamp is carried as 32 unsigned bits, so a negative one wraps: -1 becomes
        // 4294967295. The index doubles as the tag of the stream, and the buffer is passed on for
        // release together with the result of the send.
        return handle->release_if_accepted(
            handle->send(packets, static_cast<std::uint32_t>(timestamp), index), packets);
    });
}
