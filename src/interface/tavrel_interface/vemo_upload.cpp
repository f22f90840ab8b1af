// The exported functions that start, follow and steer a file upload.

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/stream_handle.h"
#include "interface/tavrel_interface/upload_driver.h"

using namespace vemo;

vemo_result vemo_upload_file(stream_handle** out, vemo_upload_config config)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!out) return refuse("vemo_upload_file - out_stream_handle pointer expected.");
        *out = nullptr;
        // These three have to be checked here, because `start` expects a configuration that has
        // already been checked.
        if (!config.file_name || !config.host || !config.upload_text_a)
            return refuse("vemo_upload_file - file_name, host and upload_text_a expected.");
        // Without it the upload would silently send the file of that name instead.
        if (config.memory_size > 0 && !config.memory_data)
            return refuse("vemo_upload_file - memory_data expected for memory_size ", config.memory_size);
        // Zero means different things for the two rates: a `target_bitrate` of 0 is accepted,
        // while `max_bitrate` has to be at least 1.
        if (config.max_bitrate <= 0 || config.target_bitrate < 0)
            return refuse(
                "vemo_upload_file - max_bitrate must be positive, and target_bitrate not negative.");

        // Built directly and not through `vemo_prepare_stream`, so only `upload` is set. Functions
        // that need a `tavrel` therefore refuse this handle.
        auto handle = std::make_unique<stream_handle>();
        handle->upload = std::make_unique<upload_driver>(config);
        const vemo_result result = handle->upload->start(config);
        // The thread decides about the handle, not the result. An upload that completes within
        // `start` gives VEMO_OK with `*out` still null, so the host must test the pointer before
        // using it.
        if (handle->upload->has_thread()) *out = handle.release();
        return result;
    });
}

vemo_result vemo_get_upload_progress(stream_handle* handle, int64_t* bytes_done, int64_t* total_bytes,
                                     int32_t* state)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!handle || !bytes_done || !total_bytes || !state)
            return refuse("vemo_get_upload_progress - pointer is NULL");
        // A handle that belongs to a stream gets VEMO_ERROR_NO_SOURCE here, whereas the two
        // functions below answer VEMO_INVALID_ARGUMENT.
        if (!handle->upload)
            return fail_with(VEMO_ERROR_NO_SOURCE, "vemo_get_upload_progress - uploader object is NULL");
        return handle->upload->get_progress(*bytes_done, *total_bytes, *state);
    });
}

vemo_result vemo_finalize_upload(stream_handle* handle)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!handle) return refuse("vemo_finish_upload - expected stream handler");
        if (!handle->upload) return VEMO_INVALID_ARGUMENT;
        // Sets an atomic flag and returns at once, so VEMO_OK means that the request was noted,
        // not that the upload has finished. `vemo_get_upload_progress` can be used to follow it.
        handle->upload->request_finish();
        return VEMO_OK;
    });
}

vemo_result vemo_set_upload_file_target_bitrate(stream_handle* handle, uint64_t bitrate)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!handle) return refuse("vemo_set_upload_file_max_bitrate - expected stream handler");
        if (!handle->upload) return VEMO_INVALID_ARGUMENT;
        return handle->upload->set_target_bitrate(bitrate) ? VEMO_OK : VEMO_ERROR;
    });
}
