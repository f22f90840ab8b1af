/*
 * Runs one file upload for the host on top of an uploader that has to be turned by its caller.
 * start turns it on the calling thread until connecting is over, and then hands it to a thread of
 * its own if the upload is under way. That thread turns it until the state is no longer uploading,
 * and the destructor stops and joins it. The queries read the uploader's progress and translate
 * its states and errors into the host's codes.
 */
#include "interface/tavrel_interface/upload_driver.h"

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/credentials.h"
#include "interface/tavrel_interface/host_status.h"
#include "interface/tavrel_interface/results.h"
#include "sinks/upload/uploader.h"

namespace vemo {
namespace {

file_input input_of(const vemo_upload_config& config)
{
    file_input input{.name = config.file_name, .growing = config.upload_flag_a != 0};
    // Memory goes before a file handle, but only with a positive size: with a size of 0 and a
    // handle, the handle is used. With neither, the input has just its name.
    if (config.memory_data && config.memory_size > 0) {
        input.content = byte_view(static_cast<const std::uint8_t*>(config.memory_data),
                                  static_cast<std::size_t>(config.memory_size));
    } else if (config.file_handle) {
        input.content = static_cast<std::FILE*>(config.file_handle);
    }
    return input;
}

upload_options options_of(const vemo_upload_config& config)
{
    const credentials who = select_credentials(config.user, config.session, "vemo_upload_file");
    // upload_flag_c works in reverse: 0 keeps certificate verification on, and other values turn
    // it off.
    return {.user = user_id_text(who.user),
            .password = stream_key_text(who.session),
            .host = config.host,
            .port = config.port,
            .target = config.upload_text_a,
            .bitrate = static_cast<std::uint64_t>(config.max_bitrate),
            .bitrate_cap = static_cast<std::uint64_t>(config.target_bitrate),
            .flag_2 = config.upload_flag_b != 0,
            .mtu = config.upload_value,
            .verify_certificate = config.upload_flag_c == 0,
            .dtls_only = config.upload_flag_d != 0,
            .dtls_ciphers = text_or_empty(config.upload_text_b)};
}

// Maps the state alone. The states before the end count as success, as does finished; the two
// stopped states leave the switch and give the general error.
vemo_result result_of(upload_state state)
{
    switch (state) {
    case upload_state::created:
    case upload_state::connecting:
    case upload_state::uploading:
    case upload_state::finished: return VEMO_OK;
    case upload_state::no_source: return VEMO_ERROR_NO_SOURCE;
    case upload_state::source_failed: return VEMO_ERROR_LOCAL_FILE;
    case upload_state::unresolved: return VEMO_ERROR_RESOLVE;
    case upload_state::bad_target:
    case upload_state::refused: return VEMO_ERROR_REMOTE_FILE;
    case upload_state::size_mismatch:
    case upload_state::denied: return VEMO_ERROR_UPLOAD_REFUSED;
    case upload_state::failed: return VEMO_ERROR_TIMEOUT;
    case upload_state::not_authenticated: return VEMO_ERROR_AUTHENTICATION;
    case upload_state::unavailable: return VEMO_ERROR_NOT_SUPPORTED;
    case upload_state::no_room: return VEMO_ERROR_SERVER_FULL;
    case upload_state::bad_certificate: return VEMO_ERROR_CERTIFICATE;
    case upload_state::stopped:
    case upload_state::stopped_by_server: break;
    }
    return VEMO_ERROR;
}

/// The state has the last word, because a server can end an upload without naming an error.
vemo_result result_of(const upload_progress& progress)
{
    // An error of the sink hides one of the source, and either hides the state: an upload that is
    // still in the uploading state reports an error as soon as one is set.
    if (progress.sink_error != status_code::none) return upload_result(progress.sink_error);
    if (progress.source_error != status_code::none) return upload_result(progress.source_error);
    return result_of(progress.state);
}

std::int32_t host_state_of(const upload_progress& progress)
{
    // Connecting and finished both read as disconnected. The host tells a good end from a bad one
    // by the result: VEMO_OK for finished, VEMO_ERROR_TIMEOUT for failed.
    return progress.state == upload_state::uploading ? VEMO_STATE_CONNECTED : VEMO_STATE_DISCONNECTED;
}

}  // namespace

upload_driver::upload_driver(const vemo_upload_config& config)
    : m_uploader(std::make_shared<uploader>(config.uploader_option != 0)),
      m_disconnect_flag(config.disconnect_flag != 0)
{}

upload_driver::~upload_driver()
{
    // The host's flag is for an upload that the host closes, not for one that never began.
    m_uploader->stop(has_thread() && m_disconnect_flag);
    // The stop has to come first, because it is what ends the loop in run; the join would
    // otherwise last as long as the upload. Destroying a std::thread that is still joinable would
    // end the program.
    if (has_thread()) m_thread.join();
}

vemo_result upload_driver::start(const vemo_upload_config& config)
{
    m_uploader->upload(input_of(config), options_of(config));
    while (m_uploader->get_progress().state == upload_state::connecting) turn();

    const upload_progress progress = m_uploader->get_progress();
    // The thread starts only after the loop above has ended, so turn never runs on two threads at
    // once. An upload that failed, or finished already, gets no thread.
    if (progress.state == upload_state::uploading) m_thread = std::thread(&upload_driver::run, this);
    return result_of(progress);
}

void upload_driver::run()
{
    // The lambda returns VEMO_OK however the upload ends, so another outcome comes from guarded
    // itself. The upload's own result is read through get_progress.
    const vemo_result outcome = guarded("upload_driver::run", [this] {
        while (m_uploader->get_progress().state == upload_state::uploading) {
            turn();
            // Reads and clears the request in one step, so each request leads to one finalize and
            // one made during the turn is not lost.
            if (m_finish_requested.exchange(false)) m_uploader->finalize();
        }
        return VEMO_OK;
    });
    // The host must not wait for an upload that nobody turns.
    if (outcome != VEMO_OK) m_uploader->stop(false);
}

void upload_driver::turn()
{
    // A turn that did nothing sleeps, so that the loops in start and run do not spin.
    if (m_uploader->run_once() == 0) sleep_1ms();
}

bool upload_driver::set_target_bitrate(std::uint64_t bitrate)
{
    return m_uploader->set_target_bitrate(bitrate);
}

vemo_result upload_driver::get_progress(std::int64_t& bytes_done, std::int64_t& total_bytes,
                                        std::int32_t& state) const
{
    // One snapshot serves all the values, so the byte counts, the state and the result belong to
    // the same moment.
    const upload_progress progress = m_uploader->get_progress();
    bytes_done = progress.done;
    total_bytes = progress.total;
    state = host_state_of(progress);
    return result_of(progress);
}

vemo_result upload_driver::get_stats(vemo_connection_status* status, vemo_network_stats* net,
                                     vemo_error_correction_stats* ec, kept_texts& texts) const
{
    const upload_progress progress = m_uploader->get_progress();
    if (status) {
        status->reconnects = 0;
        status->connected_seconds = 0;
        status->state = host_state_of(progress);
        status->error = result_of(progress);
        fill_certificate_fields(*status, progress.dtls, m_uploader->get_certificate_details(), texts);
    }
    // Unless the upload is running and has statistics, net and ec are left as the host passed
    // them.
    if (auto received = m_uploader->get_network_stats();
        received && progress.state == upload_state::uploading) {
        // Cleared first, so both records are filled without any error correction figures from the
        // uploader.
        received->fec = {};
        if (net) fill_network_stats(*net, *received);
        if (ec) fill_error_correction_stats(*ec, *received);
    }
    // The upload's error is returned only to a caller that asked for the status; otherwise the
    // result is VEMO_OK.
    return status ? status->error : VEMO_OK;
}

}  // namespace vemo
