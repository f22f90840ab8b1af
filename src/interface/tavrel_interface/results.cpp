/*
 * Translates one set of status codes in three ways. open_result() is the general table, and the
 * other two handle the codes that mean something else to them before they fall back on it, so a
 * change there reaches all three.
 */
#include "interface/tavrel_interface/results.h"

namespace vemo {

vemo_result open_result(status_code status)
{
    switch (status) {
    case status_code::resolve: return VEMO_ERROR_RESOLVE;
    case status_code::timeout: return VEMO_ERROR_TIMEOUT;
    case status_code::network: return VEMO_ERROR_NETWORK;
    case status_code::protocol: return VEMO_ERROR_PROTOCOL;
    case status_code::full:
    case status_code::limit: return VEMO_ERROR_SERVER_FULL;
    case status_code::authentication: return VEMO_ERROR_AUTHENTICATION;
    case status_code::certificate_error: return VEMO_ERROR_CERTIFICATE;
    // Even status_code::none lands here, which is why the other tables must catch it first.
    default: return VEMO_ERROR;
    }
}

vemo_result stream_status_result(status_code status)
{
    switch (status) {
    case status_code::none: return VEMO_OK;
    case status_code::rejected: return VEMO_ERROR_SERVER_FULL;
    // Without this case the fallback would answer VEMO_ERROR_CERTIFICATE.
    case status_code::certificate_error: return VEMO_ERROR;
    default: return open_result(status);
    }
}

vemo_result upload_result(status_code status)
{
    switch (status) {
    case status_code::none: return VEMO_OK;
    // An upload reports a network failure as a timeout, whereas open_result() gives
    // VEMO_ERROR_NETWORK.
    case status_code::network: return VEMO_ERROR_TIMEOUT;
    case status_code::protocol:
    case status_code::not_supported: return VEMO_ERROR_NOT_SUPPORTED;
    case status_code::rejected: return VEMO_ERROR_AUTHENTICATION;
    case status_code::end_of_file: return VEMO_ERROR_END_OF_FILE;
    case status_code::redirected: return VEMO_REDIRECTED;
    case status_code::no_source: return VEMO_ERROR_NO_SOURCE;
    case status_code::local_file_error: return VEMO_ERROR_LOCAL_FILE;
    case status_code::remote_file_error: return VEMO_ERROR_REMOTE_FILE;
    default: return open_result(status);
    }
}

}  // namespace vemo
