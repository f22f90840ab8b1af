// The exported functions that concern the links of a bonded stream.

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/stream_handle.h"

using namespace vemo;

namespace {

// Both ways of changing the links end here, so a list from the host and a discovered one meet the
// same checks. The list is taken by value because it is moved on into the stream.
vemo_result change_interfaces(const char* function, const stream_handle& handle, local_nic_set nics)
{
    // The pointer is tested before `config()` is called through it; the handle of an upload, for
    // one, is made without a `tavrel`.
    if (!handle.tavrel || !handle.tavrel->config().bonding)
        return fail_with(VEMO_ERROR, function, " - stream created without bonding support");
    if (nics.empty()) return fail_with(VEMO_ERROR, function, " - bonding needs a local interface.");
    // The list is moved from here whatever the answer, so nothing below may read `nics` again.
    if (!handle.tavrel->set_local_nics(std::move(nics)))
        return fail_with(VEMO_ERROR, function, " - stream is not connected, interfaces unchanged.");
    return VEMO_OK;
}

}  // namespace

vemo_result vemo_update_local_ips(stream_handle* handle, const vemo_local_nic* nics, int32_t count)
{
    constexpr const char* function = "vemo_update_local_ips";
    return guarded(function, [&]() -> vemo_result {
        if (!handle) return refuse(function, " - expected stream handler");
        if (!nics || count == 0) return refuse(function, " - expected nics vector");
        auto copies = copy_local_nics(nics, count, function);
        // An empty optional means the host's array could not be taken over, which counts as a bad
        // argument. Once the list is copied, the result is that of `change_interfaces`.
        return copies ? change_interfaces(function, *handle, std::move(*copies)) : VEMO_INVALID_ARGUMENT;
    });
}

vemo_result vemo_set_automatic_ips(stream_handle* handle)
{
    constexpr const char* function = "vemo_set_automatic_ips";
    return guarded(function, [&]() -> vemo_result {
        if (!handle) return refuse(function, " - expected stream handler");
        auto nics = list_local_nics();
        // The host passed no list, so a failed discovery is VEMO_ERROR and not a bad argument. A
        // discovery that succeeds but finds nothing still goes on, and is refused in
        // `change_interfaces` as an empty list.
        return nics ? change_interfaces(function, *handle, std::move(*nics)) : VEMO_ERROR;
    });
}

vemo_result vemo_get_bonded_stats(stream_handle* handle, int32_t link, vemo_bonded_link_status* status,
                                  vemo_network_stats* net, vemo_error_correction_stats* ec)
{
    return guarded(__func__, [&]() -> vemo_result {
        if (!status && !net && !ec) return refuse("vemo_get_stats - stats pointers are NULL.");
        if (!handle) return refuse("vemo_get_stats - stream_handle pointer is NULL");
        if (!handle->tavrel) return refuse("vemo_get_stats - corrupt stream_handle.");

        // The two parts are fetched one after the other. If the status succeeds and the statistics
        // then fail, the host gets VEMO_ERROR although `status` has already been filled.
        if (status) {
            const auto report = handle->tavrel->get_bonded_status(link);
            if (!report) return fail_with(VEMO_ERROR, "vemo_get_stats - failed to acquire status.");
            fill_status(*status, *report, handle->certificate_texts);
        }
        // One report serves both records. It is fetched if either is wanted, so one of the two
        // pointers passed to `fill_statistics` may be null.
        if (net || ec) {
            const auto report = handle->tavrel->get_bonded_stats(link);
            if (!report) return fail_with(VEMO_ERROR, "vemo_get_stats - failed to acquire stats.");
            fill_statistics(net, ec, *report);
        }
        return VEMO_OK;
    });
}
