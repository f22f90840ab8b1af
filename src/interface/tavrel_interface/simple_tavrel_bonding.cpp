// What a bonded stream adds: a link with a network of its own for each local interface.

#include "interface/tavrel_interface/simple_tavrel.h"

#include <algorithm>

#include "core/common/runtime/logger.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/udp_network.h"
#include "sinks/bonded/push_sink_bonded.h"

namespace vemo {

// Builds the bonded counterpart of the single pusher and answers the host's questions about its
// links. The pusher is created without links and gets them when it is started, one for each entry
// of the interface set. Later calls reach it through one accessor that takes a reference under the
// state mutex, so a reconnect cannot free the pusher in the middle of a call. The interface set is
// shared with starting: a change that the pusher accepts is stored, and the next session is built
// from it.
std::shared_ptr<push_sink_2> simple_tavrel::make_bonded_pusher()
{
    auto pusher = std::make_shared<push_sink_bonded>(m_worker.io(), pusher_options());
    VEMO_LOG(debug, general) << "simple_tavrel::start bonding pusher created";
    return pusher;
}

bool simple_tavrel::start_bonded_pusher(const session_parts& parts)
{
    // The cast holds because `bonding` is constant for the stream, and the same setting made
    // make_pusher choose the bonded type.
    return static_cast<push_sink_bonded&>(*parts.pusher)
        .start(make_link_networks(m_local_nics), pusher_start_options(parts));
}

std::shared_ptr<push_sink_bonded> simple_tavrel::bonded_pusher() const
{
    // With no session the pointer is null and the cast keeps it null, so callers need only one
    // test.
    return m_config.bonding ? std::static_pointer_cast<push_sink_bonded>(parts().pusher) : nullptr;
}

std::vector<link_config> simple_tavrel::make_link_networks(const local_nic_set& nics) const
{
    std::vector<link_config> links;
    for (const local_nic& nic : nics) {
        auto network =
            std::make_shared<UDPNetwork>(m_worker.io(), UDPNetwork::options{.pool = m_network_pool});
        configure_dtls(*network);
        // The links share the server and differ on the local side alone, so the label adds the
        // interface's address to the user.
        links.push_back({.target = {.server_host = current_server().host,
                                    .server_port = current_server().port,
                                    .local_nic = nic.nic_address,
                                    .local_name = nic.nic_name,
                                    .local_port = nic.nic_port,
                                    .backup = nic.nic_flag,
                                    .max_bitrate = nic.nic_value,
                                    .label = m_config.user + '@' + nic.nic_address},
                         .network = std::move(network),
                         .nic_name = nic.nic_address});
    }
    return links;
}

bool simple_tavrel::set_local_nics(local_nic_set nics)
{
    const auto pusher = bonded_pusher();
    if (!pusher) return false;
    // An equal set returns before any network is built, which leaves the running links untouched.
    if (nics == m_local_nics) {
        VEMO_LOG(info, general) << "simple_tavrel::set_local_nics - no change, skipping update";
        return true;
    }
    if (!pusher->update_links(make_link_networks(nics))) return false;
    m_local_nics = std::move(nics);
    return true;
}

std::optional<connection_report> simple_tavrel::get_bonded_status(int link) const
{
    const auto pusher = bonded_pusher();
    const auto status = pusher ? pusher->get_link_status(link) : std::nullopt;
    if (!status) return std::nullopt;

    // Only these two states count as an error. A link that is connecting or failing still reports
    // VEMO_OK, and its state tells the rest.
    const bool is_down = status->state == sink_state::idle || status->state == sink_state::start_failed;
    return connection_report{.state = status->state,
                             .error = is_down ? VEMO_ERROR_NETWORK : VEMO_OK,
                             .connections = status->connections,
                             .connected_seconds = status->connected_seconds,
                             .last_change = std::max<std::int64_t>(status->last_change, 0),
                             .server_address = status->server_address,
                             .local_text = status->nic_name,
                             .secure = status->dtls_active,
                             .certificate = status->certificate};
}

std::optional<statistics_report> simple_tavrel::get_bonded_stats(int link) const
{
    const auto pusher = bonded_pusher();
    const auto stats = pusher ? pusher->get_link_stats(link) : std::nullopt;
    if (!stats) return std::nullopt;

    statistics_report report{.received = stats->received,
                             .limiter = pusher->get_link_limiter_info(link).value_or(limiter_info{})};
    // A link shows only the drops beyond those that the receiver sets against them.
    std::uint64_t& dropped = report.received.network.dropped;
    // The counters are unsigned, so the subtraction is capped to keep it from wrapping: 10 dropped
    // and 4 set against them leave 6, while 10 and 12 leave 0.
    dropped -= std::min(dropped, report.received.arq.counter_11);
    return report;
}

}  // namespace vemo
