// The links of a bonded sink: how they come and go, and what their reports mean for the stream.
//
// Every report arrives on the worker thread, and may be from a link that the host's thread has just removed.

#include "sinks/bonded/push_sink_bonded.h"

#include "core/common/runtime/logger.h"
#include "sinks/bonded/bonded_sink_sendrecv.h"
#include "sinks/bonded/push_sink_bonded_link.h"

#include <algorithm>

namespace vemo {

push_sink_bonded::link_entry push_sink_bonded::start_new_link(link_config config)
{
    push_options options = m_options;
    options.sink.who = {
        .listener = shared_as<push_sink_bonded>(), .stream = get_stream(), .stream_key = get_stream_key()};
    options.fec = m_stream_fec;

    link_entry entry{.nic_name = config.nic_name};
    entry.link = std::make_shared<push_sink_bonded_link>(m_io_service, std::move(options), std::move(config),
                                                         m_settings);
    entry.link->set_certificate_verification(!m_ignore_cert);
    if (m_rtmp) entry.link->set_rtmp_info(*m_rtmp);
    entry.link->start_soon();
    return entry;
}

bool push_sink_bonded::update_links(std::vector<link_config> links)
{
    const sink_lock lock(m_mutex);
    if (m_state != sink_state::connected || links.empty()) return false;

    // Two targets may have the same path, and each needs a link of its own.
    std::vector<link_entry> unclaimed = m_links;
    std::vector<link_entry> updated(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const link_target& target = links[i].target;
        const auto kept = std::ranges::find_if(
            unclaimed, [&](const link_entry& entry) { return entry.link->target().same_path(target); });
        if (kept == unclaimed.end()) continue;
        kept->link->set_nic_settings(target.backup, target.max_bitrate);
        updated[i] = std::move(*kept);
        unclaimed.erase(kept);
    }

    // The old links go first, since a new one may want the same local port.
    for (const link_entry& entry : unclaimed) remove_link(entry.link);
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (!updated[i].link) updated[i] = start_new_link(std::move(links[i]));
    }
    m_links = std::move(updated);
    m_master = m_links.front().link;
    // The links for which these were waiting may be gone.
    restart_parked_links();
    return true;
}

void push_sink_bonded::remove_link(const link_ptr& link)
{
    link->disconnect(status_code::reconnected);
    link->stop();
    deactivate(link);
}

push_sink_bonded::link_entry* push_sink_bonded::entry_of(const sink_ptr& link)
{
    const auto found =
        std::ranges::find_if(m_links, [&](const link_entry& entry) { return entry.link == link; });
    return found == m_links.end() ? nullptr : &*found;
}

/// False when the link was not active.
bool push_sink_bonded::deactivate(const link_ptr& link)
{
    if (std::erase(m_active_links, link) == 0) return false;
    active_links_updated();
    return true;
}

void push_sink_bonded::active_links_updated()
{
    std::vector<distribution_link*> links;
    for (const link_ptr& link : m_active_links) links.push_back(link.get());
    m_distributor.set_links(links);
    if (m_channel) m_channel->set_links(m_active_links);
    VEMO_LOG(debug, general) << "push_sink_bonded::active_links_updated - sink id: " << get_id()
                             << " stream: " << get_stream();
}

void push_sink_bonded::on_push_sink_port_tested(const sink_ptr& link)
{
    const sink_lock lock(m_mutex);
    const link_entry* entry = entry_of(link);
    if (!entry) return;

    const bool is_first = !m_master;
    if (is_first) {
        m_master = entry->link;
        m_master->set_role(link_role::master);
    }
    VEMO_LOG(info, general) << "push_sink_bonded::on_push_sink_port_tested - "
                            << (is_first ? "first port tested" : "master already assigned")
                            << "; link=" << m_master->get_id() << " net=" << m_master->target() << log_tail();
}

void push_sink_bonded::on_push_sink_ready(const sink_ptr& link)
{
    sink_lock lock(m_mutex);
    link_entry* entry = entry_of(link);
    if (!entry || m_state == sink_state::idle) return;

    ++entry->connections;
    entry->last_change = std::time(nullptr);
    entry->connected_at_ms = now_ms();
    m_active_links.push_back(entry->link);
    active_links_updated();

    // A slave may overtake the master, and the stream need not wait for that.
    const bool is_first = m_state == sink_state::connecting;
    VEMO_LOG(info, general) << "push_sink_bonded::on_push_sink_ready - " << (is_first ? "master" : "slave")
                            << " connection established; link=" << link->get_id()
                            << " net=" << entry->link->target() << log_tail();
    if (is_first) adopt_session_of(*entry->link);
    restart_parked_links();
    if (!is_first) return;

    set_status(status_code::none);
    m_state = sink_state::connected;
    lock.unlock();
    if (const auto owner = listener()) owner->on_push_sink_master_ready(shared_from_this());
}

void push_sink_bonded::adopt_session_of(push_sink_bonded_link& master)
{
    m_connect_time = m_last_activity = m_last_keepalive = now_ms();
    set_connected_text(id_text(master.get_connected_text()));
    m_server_info = master.get_server_info();

    m_stream_fec = master.get_fec_config();
    make_fec_transmitter();
    master.set_fec_config({});

    const host_port server = master.get_server_address();
    error_code error;
    m_remote_endpoint = {asio::ip::make_address(server.host, error), server.port};
    m_settings.server_port = server.port;
    if (error) {
        VEMO_LOG(error, general)
            << "push_sink_bonded::on_push_sink_ready - failed to create address from string. addr="
            << server.host << " error=" << error.message() << log_tail();
    }
}

void push_sink_bonded::restart_parked_links()
{
    for (link_entry& entry : m_links) {
        if (!std::exchange(entry.parked, false)) continue;
        VEMO_LOG(info, general)
            << "push_sink_bonded::on_push_sink_ready - connection established; restarting link="
            << entry.link->get_id() << " net=" << entry.link->target() << log_tail();
        entry.link->start_soon();
    }
}

void push_sink_bonded::on_data_sink_fatal_error(const sink_ptr& link)
{
    sink_lock lock(m_mutex);
    VEMO_LOG(info, general) << "push_sink_bonded::on_data_sink_fatal_error - id=" << get_id()
                            << " removing link=" << link->get_id() << " links=" << m_links.size()
                            << " actives=" << m_active_links.size() << log_tail();
    link_entry* entry = entry_of(link);
    if (!entry || m_state == sink_state::idle) return;

    const link_ptr failed = entry->link;
    const bool was_active = deactivate(failed);
    failed->suspend();
    if (!survives_failure(*entry, was_active)) die(lock, *failed);
}

/// Arranges for the link's next try, if the stream can go on.
bool push_sink_bonded::survives_failure(link_entry& entry, bool was_active)
{
    constexpr std::string_view prefix = "push_sink_bonded::on_data_sink_fatal_error - ";
    push_sink_bonded_link& link = *entry.link;
    const bool connecting = m_state == sink_state::connecting;

    if (!m_active_links.empty()) {
        VEMO_LOG(info, general) << prefix << "restarting failed link; link=" << link.target() << log_tail();
        link.start_paced();
        return true;
    }
    if (was_active) {
        VEMO_LOG(info, general) << prefix << "no more active links" << log_tail();
        return false;
    }
    if (connecting && entry.link == m_master) {
        VEMO_LOG(info, general) << prefix << "master failed to connect; error=" << link.error_text()
                                << " extended " << link.extended_error_text() << log_tail();
        return false;
    }

    // No link is up: the stream is starting, or all its links have just been replaced. Each gets one try.
    VEMO_LOG(info, general) << prefix << "connecting link error" << log_tail() << " link = " << link.get_id()
                            << " error=" << link.status();
    entry.parked = true;
    if (!std::ranges::all_of(m_links, &link_entry::parked)) return true;
    VEMO_LOG(info, general) << prefix << (connecting ? "all connecting links failed;" : "no links(2)")
                            << log_tail();
    return false;
}

void push_sink_bonded::die(sink_lock& lock, const push_sink_bonded_link& last)
{
    const std::string detail = last.extended_error_text();
    VEMO_LOG(info, general) << "push_sink_bonded::on_data_sink_fatal_error - dead;" << log_tail()
                            << " error=" << last.error_text() << " extended " << detail;
    fail(lock, last.status(), true, detail);

    if (const auto owner = listener())
        owner->on_data_sink_fatal_error(shared_from_this());
    else
        VEMO_LOG(warning, general) << "push_sink_bonded::on_data_sink_fatal_error - dead; id=" << get_id();
}

}  // namespace vemo
