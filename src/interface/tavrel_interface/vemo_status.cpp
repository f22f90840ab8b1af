// The exported functions that read a stream's state.

#include "core/common/runtime/worker_thread.h"
#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/stream_handle.h"
#include "interface/tavrel_interface/upload_driver.h"

using namespace vemo;

namespace {

/// The body of a function that answers one number about a stream.
template <class Query>
vemo_result get_number(const char* function, const stream_handle* handle, const char* name, int32_t* out,
                       Query query)
{
    // `query` runs only after the handle, its `tavrel` and the output have been checked, so the
    // lambdas below may go through `handle->tavrel` without testing it. On a refusal `*out` is not
    // written.
    return guarded(function, [&]() -> vemo_result {
        if (!handle) return refuse(function, " - stream_handle pointer is NULL");
        if (!handle->tavrel) return refuse(function, " - corrupt stream_handle.");
        if (!out) return refuse(function, " - ", name, " is NULL");
        *out = query();
        return VEMO_OK;
    });
}

}  // namespace

vemo_result vemo_get_stats(stream_handle* handle, vemo_connection_status* status, vemo_network_stats* net,
                           vemo_error_correction_stats* ec)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!status && !net && !ec) return refuse("vemo_get_stats - stats pointers are NULL.");
        if (!handle) return refuse("vemo_get_stats - stream_handle pointer is NULL");
        // Has to come before the test of `tavrel`: `vemo_upload_file` gives its handle an upload
        // driver and no `tavrel`, so an upload would otherwise be reported as corrupt.
        if (handle->upload) return handle->upload->get_stats(status, net, ec, handle->certificate_texts);
        if (!handle->tavrel) return refuse("vemo_get_stats - corrupt stream_handle.");

        // With TCP output the state comes from the handle, as connected or disconnected, and no
        // status report is requested. The other members of the record keep what the host had in
        // them.
        if (status && handle->tcp_output) {
            status->state = handle->session_lost() ? VEMO_STATE_DISCONNECTED : VEMO_STATE_CONNECTED;
        } else if (status) {
            const auto report = handle->tavrel->get_status();
            if (!report) return fail_with(VEMO_ERROR, "vemo_get_stats - failed to acquire status.");
            fill_status(*status, *report, handle->certificate_texts);
        }
        // One report fills both records, and either pointer may be null. A failure here comes
        // after `status` may already have been written, so VEMO_ERROR does not mean that the
        // records are untouched.
        if (net || ec) {
            const auto report = handle->tavrel->get_stats();
            if (!report) return fail_with(VEMO_ERROR, "vemo_get_stats - failed to acquire stats.");
            fill_statistics(net, ec, *report);
        }
        return VEMO_OK;
    });
}

vemo_result vemo_get_thread(stream_handle* handle, int32_t* thread_id)
{
    return get_number(__func__, handle, "thread_id", thread_id,
                      [&] { return handle->worker->get_thread_id(); });
}

vemo_result vemo_get_socket(stream_handle* handle, int32_t* socket)
{
    // The lambda captures by reference, which is enough because `get_number` calls it before
    // returning.
    return get_number(__func__, handle, "socket", socket,
                      [&] { return handle->tavrel->get_native_socket(); });
}
