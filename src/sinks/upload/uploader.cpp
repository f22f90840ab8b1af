/*
 * Takes one upload from request to final state. `upload` opens the file, checks the target,
 * resolves the server, opens a socket and sends the request through a sink. The answer arrives in
 * `on_upload_sink_ready`, which either starts the source on the server's terms or turns the
 * refusal into a state. After that the source's job on the worker hands packets to `put_packet`,
 * which passes them to the sink. All this moves only while the owner keeps calling `run_once`, and
 * the callbacks run inside that call with the uploader mutex already held. Errors are copied out
 * of the source and the sink when these go, so that progress can still report them.
 */
#include "sinks/upload/uploader.h"

#include "core/common/channel/udp_send_recv.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/resolver.h"
#include "core/common/runtime/system.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/security/tls_verification.h"
#include "core/common/udp/udp_network_simple.h"
#include "sinks/upload/file_packet.h"

#include <ranges>

namespace vemo {

namespace {

constexpr std::uint32_t receive_buffer_size = 1452;
constexpr std::uint32_t receive_buffer_count = 512;

constexpr std::int32_t default_mtu = 1462;
constexpr std::int32_t min_mtu = 576;
constexpr std::int32_t max_mtu = 1500;
constexpr std::uint32_t ip_and_udp_header_size = 28;

constexpr session_timing upload_timing{.rtt_hint = 200, .max_latency = 4000};

/// What the server says about the file, in its answer to the request.
enum file_result : std::uint32_t {
    file_accepted = 0,
    file_exists = 2,
    file_denied = 12,
    file_bad_name = 13,
    file_complete = 14,
    file_no_room = 15,
    // Must stay equal to the highest known result, as `state_after_refusal` logs whatever lies
    // above it. The numbers in the gaps, such as 5, are refused without a log line.
    last_file_result = file_no_room,
};

// The file bytes that fit in one packet. An `mtu` of 0 or above 1500 falls back to 1462, not to
// 1500, while a small or negative one is raised to 576. For 0 the result is 1462 - 28 = 1434, less
// the room for the packet's own header.
std::uint32_t payload_size_for(std::int32_t mtu)
{
    mtu = mtu == 0 || mtu > max_mtu ? default_mtu : std::max(mtu, min_mtu);
    return static_cast<std::uint32_t>(mtu) - ip_and_udp_header_size - file_packet::data_offset;
}

// Converts bits/s to packets per second. The 1 that is added keeps a low bitrate from giving a
// rate of 0: 8,000,000 bits/s in payloads of 1000 bytes gives 1000 + 1 = 1001. The limit is
// applied in 64 bits, before the cast could cut the number. `payload_size` must not be 0.
std::uint32_t packet_rate_for(std::uint64_t bitrate, std::uint32_t payload_size)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bitrate / payload_size / 8 + 1, std::numeric_limits<std::uint32_t>::max()));
}

/// What follows the last "/" of the local name becomes the last step of the remote path, so it must not lead
/// out of the target either, not even at a server that takes a backslash for a separator.
bool is_valid_leaf(std::string_view local_name)
{
    // Without a "/" `rfind` gives `npos`, and adding 1 wraps to 0, so the whole name is kept.
    local_name.remove_prefix(local_name.rfind('/') + 1);
    // Only a whole step of ".." is refused: `a\..\b` fails, but `..b` passes.
    for (const auto step : std::views::split(local_name, '\\'))
        if (std::string_view(step.begin(), step.end()) == "..") return false;
    // The character must be unsigned. As a signed value, a UTF-8 byte above 127 would be negative
    // and would count as a control character.
    return std::ranges::none_of(local_name, [](unsigned char c) { return c < ' '; });
}

/// A whole location ("://") is taken as it is; a target without one gets the file's name added.
bool is_valid_destination(std::string_view target, std::string_view local_name)
{
    if (target.find("://") != target.npos) return is_valid_location(target);
    return is_valid_file_name(target) && is_valid_leaf(local_name);
}

// Takes off one separator at most, so "//a" becomes "/a". An empty target stays empty.
std::string without_leading_slash(const std::string& target)
{
    return target.substr(target.starts_with('/') || target.starts_with('\\') ? 1 : 0);
}

// Maps a refusal to the state that the owner sees. Two refusals can mean success: the server
// reports the file as complete, or it already holds one of that name whose size, given in
// `start_offset`, equals ours.
upload_state state_after_refusal(const upload_file_reply_block& answer, std::int64_t file_size)
{
    switch (answer.result) {
    case file_exists:
        // `cmp_equal` compares by value whatever the signs, so the size of -1 that a growing file
        // reports cannot match a huge unsigned offset.
        return std::cmp_equal(answer.start_offset, file_size) ? upload_state::finished
                                                              : upload_state::size_mismatch;
    case file_denied: return upload_state::denied;
    case file_bad_name: return upload_state::bad_target;
    case file_complete: return upload_state::finished;
    case file_no_room: return upload_state::no_room;
    default: break;
    }
    if (answer.result > last_file_result) {
        VEMO_LOG(error, general) << "uploader::on_upload_sink_ready - unexpected result error code. error = "
                                 << answer.result;
    }
    return upload_state::refused;
}

// Folds the sink's error codes into the fewer states of an upload. `end_of_file` does not belong
// here, since `on_data_sink_fatal_error` handles it first; it would be logged and end as `failed`.
upload_state state_after_error(status_code error)
{
    switch (error) {
    case status_code::full:
    case status_code::limit:
    case status_code::not_supported: return upload_state::unavailable;
    case status_code::authentication: return upload_state::not_authenticated;
    case status_code::stopped:
    case status_code::reconnected: return upload_state::stopped_by_server;
    case status_code::local_file_error:
    case status_code::remote_file_error: return upload_state::refused;
    case status_code::certificate_error: return upload_state::bad_certificate;
    default:
        VEMO_LOG(error, general) << "uploader::on_data_sink_fatal_error - error=" << error_description(error);
        return upload_state::failed;
    }
}

}  // namespace

uploader::uploader(bool untimed)
    : m_untimed(untimed),
      m_worker(std::make_shared<worker_thread>(worker_thread::options{true, nullptr, {}})),
      m_receive_pool(std::make_shared<chunked_buffer_pool>(chunked_buffer_pool::options{
          .buffer_size = receive_buffer_size, .chunk_size = receive_buffer_count, .name = "uploader"}))
{
    VEMO_LOG(debug, general) << "uploader::uploader()";
    m_worker->start();
}

// No lock is needed, because the last shared owner has gone. The sink counts as an owner too while
// it holds its listener, so an upload that was never stopped may not get here.
uploader::~uploader()
{
    VEMO_LOG(debug, general) << "uploader::~uploader()";
    close_session(false);
    m_worker->stop();
}

// A busy upload takes the mutex again as soon as it has let go, and a thread that waits for it would hardly
// ever win. Here the waiting thread holds the turnstile, which keeps the upload from coming straight back.
std::unique_lock<std::mutex> uploader::lock_in_turn() const
{
    // The order is the turnstile first, then the mutex. The turnstile is released on return, when
    // the mutex is already held, so `run_once` queues behind a waiting thread instead of
    // overtaking it.
    const std::lock_guard turn(m_turnstile);
    return std::unique_lock(m_mutex);
}

// Starting.

upload_state uploader::upload(const file_input& input, const upload_options& options)
{
    const auto lock = lock_in_turn();
    m_state = open_source(input) ? upload_impl(options) : upload_state::no_source;
    // Any state but `connecting` is final here, so whatever was built up to the failure is taken
    // down. The sink is moved out before it is stopped, so `m_sink` is already empty during the
    // call.
    if (m_state != upload_state::connecting) {
        m_source.reset();
        if (const auto sink = std::move(m_sink)) sink->stop();
    }
    return m_state;
}

bool uploader::open_source(const file_input& input)
{
    // The bases are private, so these conversions have to be made inside the class; `make_shared`
    // could not make them.
    source_consumer& consumer = *this;
    file_source_listener& listener = *this;
    m_source = std::make_shared<file_source>(consumer, listener, input);
    if (m_source->status() == file_source::file_status::ok) return true;
    VEMO_LOG(info, general) << "uploader::upload failed creating file source";
    return false;
}

upload_state uploader::upload_impl(const upload_options& options)
{
    // Comes before any network work, so a bad target costs neither a lookup nor a socket. The
    // source must be open by now, as its name becomes part of the remote path.
    if (!is_valid_destination(options.target, m_source->get_id())) {
        VEMO_LOG(error, general)
            << "uploader::upload_impl - the target, or the file's name in it, is not valid";
        return upload_state::bad_target;
    }
    m_worker->restart();

    // The lookup runs under the uploader mutex, so the other public calls wait until it returns.
    udp_endpoint server;
    if (error_code error; !resolve_udp_endpoint(options.host, options.port, server, error)) {
        VEMO_LOG(error, general) << "uploader::upload_impl - failed to resolve " << options.host << ":"
                                 << options.port << " error=" << error.message();
        return upload_state::unresolved;
    }
    VEMO_LOG(info, general) << "uploader::upload_impl - starting new upload, sink file name is "
                            << m_source->get_id();

    auto network = open_network(options, server);
    if (!network) return upload_state::failed;
    if (start_sink(options, server, std::move(network))) return upload_state::connecting;
    VEMO_LOG(error, general) << "uploader::upload_impl - failed to start upload sink";
    return upload_state::failed;
}

// Returns a network with its socket open, or null. The DTLS settings are made before the socket is
// opened. Verification gets the host as the owner wrote it, not the resolved address.
std::shared_ptr<UDPNetwork> uploader::open_network(const upload_options& options,
                                                   const udp_endpoint& server) const
{
    tls_verification::init_cert_store();
    auto network = std::make_shared<UDPNetworkSimple>(*m_worker, m_receive_pool);
    network->set_dtls_only(options.dtls_only);
    network->set_dtls_ciphers(options.dtls_ciphers);
    network->set_dtls_verification(options.verify_certificate, options.host);
    if (network->start_on_port({.remote_ip = server.address().to_string()})) return network;

    VEMO_LOG(error, general) << "uploader::upload_impl - failed to open socket";
    // The sink stops the network that it is given, but this one never reaches a sink, so it is
    // stopped here.
    network->stop();
    return nullptr;
}

bool uploader::start_sink(const upload_options& options, const udp_endpoint& server,
                          std::shared_ptr<UDPNetwork> network)
{
    const file_source::file_information file = m_source->file_info();
    const std::uint32_t payload_size = payload_size_for(options.mtu);
    // A cap of 0 means none and has to be handled apart, since a plain minimum would bring the
    // target down to 0. With 8,000,000 asked for, a cap of 5,000,000 gives 5,000,000, and a cap of
    // 0 leaves 8,000,000.
    m_target_bitrate =
        options.bitrate_cap == 0 ? options.bitrate : std::min(options.bitrate, options.bitrate_cap);

    // `shared_from_this` works only if the uploader is itself owned by a shared pointer. From here
    // on the uploader and the sink hold each other until the sink is let go.
    m_sink =
        std::make_shared<upload_sink>(m_worker->io(), upload_sink::options{.listener = shared_from_this(),
                                                                           .user = options.user.to_string(),
                                                                           .password = options.password,
                                                                           .file_name = file.name,
                                                                           .untimed = m_untimed});
    m_sink->set_certificate_verification(options.verify_certificate);
    auto channel = std::make_shared<UDPSendRecv>(m_worker->io(), network, server, UDPSendRecv::options{});
    // The server is asked for the full bitrate, and for the packet rate that goes with it; the cap
    // limits only our own side. The payload size is a proposal too: the source is started with the
    // one in the answer.
    return m_sink->start({.channel = std::move(channel),
                          .network = std::move(network),
                          .timing = upload_timing,
                          .file = {.file_size = file.size,
                                   .payload_size = payload_size,
                                   .flag_1 = options.flag_1,
                                   .flag_2 = options.flag_2,
                                   .packet_rate = packet_rate_for(options.bitrate, payload_size),
                                   .bitrate = options.bitrate},
                          .target = without_leading_slash(options.target),
                          .initial_rate_cap = std::min(options.bitrate_cap, m_target_bitrate)});
}

void uploader::on_upload_sink_ready(const upload_file_reply_block& answer)
{
    // The source may have failed or been closed while the request was under way. Its state then
    // stands, and the answer is ignored.
    if (!m_source) return;
    m_state = answer.result == file_accepted ? start_source(answer)
                                             : state_after_refusal(answer, m_source->file_size());
    // This also ends an upload that is `finished` because the server already had the file.
    // `close_session` leaves `m_state` alone, so the reason survives.
    if (m_state != upload_state::uploading) close_session(false);
}

upload_state uploader::start_source(const upload_file_reply_block& answer)
{
    // Size, offset and highest rate come from the answer, but the target is our own, including a
    // change made while connecting. A source that cannot work with these terms ends the upload as
    // `source_failed`.
    const auto status = m_source->start({.max_bitrate = answer.max_bitrate,
                                         .target_bitrate = m_target_bitrate,
                                         .payload_size = answer.payload_size,
                                         .start_offset = answer.start_offset});
    if (status != file_source::file_status::ok) return upload_state::source_failed;

    // The sink asks for late data only within this job, which keeps the source alive.
    m_sink->set_late_data_provider(m_source.get());
    m_worker->add_job([source = m_source] { return source->work(); });
    return upload_state::uploading;
}

// Running.

std::int64_t uploader::run_once()
{
    // Held for the whole round. The callbacks that run within it must not lock again, because the
    // mutex is not recursive.
    const auto lock = lock_in_turn();
    return m_worker->run_one();
}

// The source's way into the sink. False, also when there is no sink any more, leaves the packet
// with the source, to be offered again.
bool uploader::put_packet(const buffer_handle& packet, const buffer_handle& extra,
                          const source_packet_info& info)
{
    return m_sink && m_sink->send_data(packet, extra,
                                       {.sequence = static_cast<std::uint32_t>(info.sequence),
                                        .timestamp = info.timestamp});
}

void uploader::finalize()
{
    const auto lock = lock_in_turn();
    if (m_source) m_source->command(file_source::finalize_command);
}

bool uploader::set_target_bitrate(std::uint64_t bitrate)
{
    const auto lock = lock_in_turn();
    if (!m_source) return false;
    m_target_bitrate = bitrate;
    return m_source->set_target_bitrate(bitrate);
}

// One lock covers all the values, so they belong together. Errors come from the source and the
// sink while they exist, and from the saved copies afterwards. The sizes have no such copy: an
// upload whose file was already complete at the server ends as `finished` with 0 of 0 bytes.
upload_progress uploader::get_progress() const
{
    const auto lock = lock_in_turn();
    return {.total = m_source ? m_source->file_size() : 0,
            .done = m_source ? m_source->position() : 0,
            .state = m_state,
            .sink = m_sink ? m_sink->state() : sink_state::idle,
            .source = m_source ? m_source->get_state() : source_state::stopped,
            .sink_error = m_sink ? m_sink->status() : m_sink_error,
            .source_error = m_source ? m_source->get_status() : m_source_error,
            .source_status = m_source ? m_source->status() : m_source_status,
            .dtls = m_sink && m_sink->is_dtls_active()};
}

std::optional<receiver_statistics> uploader::get_network_stats() const
{
    const auto lock = lock_in_turn();
    receiver_statistics statistics;
    if (!m_sink || !m_sink->get_network_stats(statistics)) return std::nullopt;
    return statistics;
}

certificate_details uploader::get_certificate_details() const
{
    const auto lock = lock_in_turn();
    return m_sink ? m_sink->get_certificate_details() : certificate_details{};
}

// Ending.

void uploader::on_data_sink_fatal_error(const sink_ptr& sink)
{
    // The source is stopped first, so that it offers nothing to a sink that is going down.
    if (m_source) m_source->stop();
    sink->stop();
    m_sink.reset();
    // After a failure of the file, that remains the reason, whatever the server makes of it.
    if (!m_source) return;

    // The status is read through the parameter, since `m_sink` is already empty. The source is
    // stopped but kept, so progress still shows its size and position.
    m_sink_error = sink->status();
    m_state = m_sink_error == status_code::end_of_file ? state_after_end_of_file()
                                                       : state_after_error(m_sink_error);
}

// The server closes with `end_of_file` in either case, so the source decides what it means:
// success if it gave out the whole file, otherwise a stop by the server. Only success clears the
// error, which would look like a failure beside `finished`.
upload_state uploader::state_after_end_of_file()
{
    if (!m_source->gave_everything()) {
        VEMO_LOG(error, general) << "uploader::on_data_sink_fatal_error - eof before the whole file was sent";
        return upload_state::stopped_by_server;
    }
    VEMO_LOG(info, general) << "uploader::on_data_sink_fatal_error - eof";
    m_sink_error = status_code::none;
    return upload_state::finished;
}

// The error values are saved before the source is dropped. The sink stays open, and with
// `m_source` empty a later error of the sink no longer changes the state.
void uploader::on_source_failed(const std::shared_ptr<file_source>& source)
{
    m_source_error = source->get_status();
    m_source_status = source->status();
    m_source.reset();
    m_state = upload_state::source_failed;
}

void uploader::stop(bool flag)
{
    const auto lock = lock_in_turn();
    m_worker->stop();
    close_session(flag);
    // Replaces whatever state there was, even `finished`, so an outcome has to be read before the
    // stop.
    m_state = upload_state::stopped;
}

// The source goes first, as it feeds the sink. The disconnect has to be sent before the sink
// stops, since a stopped sink sends none. Both pointers are emptied at once, so a second call does
// nothing.
void uploader::close_session(bool flag)
{
    if (const auto source = std::move(m_source)) source->stop();
    if (const auto sink = std::move(m_sink)) {
        sink->send_disconnect(status_code::stopped, flag);
        sink->stop();
    }
}

}  // namespace vemo
