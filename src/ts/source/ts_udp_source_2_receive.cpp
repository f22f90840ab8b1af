// The receive path: from a datagram to the output stage.

#include "ts/source/ts_udp_source_2.h"

#include <algorithm>

#include "core/common/runtime/addresses.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/multicast_network.h"
#include "core/common/udp/udp_network.h"
#include "reliability/fec/pro_mpeg_fec_header.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

constexpr std::size_t link_mtu = 1500;
constexpr std::size_t ipv4_header_allowance = 28;
constexpr std::size_t ipv6_header_allowance = 68;

constexpr std::int64_t invalid_input_period_ms = 5000;
/// Less jitter than this is not worth a flag, even with no dejitter latency.
constexpr std::int32_t min_flagged_jitter_ms = 4;

/// An IPv4 sender reaches the dual-stack wildcard socket as an IPv4-mapped IPv6 address.
bool is_ipv4(const ip_address& address)
{
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

}  // namespace

std::shared_ptr<udp_receive_handler> ts_udp_source_2::as_handler()
{
    return std::static_pointer_cast<ts_udp_source_2>(shared_from_this());
}

bool ts_udp_source_2::open_multicast(const std::vector<std::uint16_t>& ports, const start_options& settings)
{
    VEMO_LOG(info, general) << "ts_udp_source_2::start_w_ports - stream=" << get_id()
                            << " starting multicast network. listening to:" << settings.listen_address << ":"
                            << ports.front();
    auto network = std::make_shared<MulticastNetwork>(
        m_io_service, MulticastNetwork::options{.handler = as_handler(),
                                                .pool = settings.pool,
                                                .headroom = get_header_overhead(),
                                                .filter_by_source = m_options.filter_by_source,
                                                .receive_buffer_size = settings.receive_buffer_size});
    if (!network->start({.group = settings.listen_address,
                         .ports = ports,
                         .source = settings.source_address,
                         .local_address = settings.local_interface,
                         .device = settings.device}))
        return false;

    const std::lock_guard lock(m_listener_mutex);
    m_listener.multicast = std::move(network);
    return true;
}

bool ts_udp_source_2::open_unicast(const std::vector<std::uint16_t>& ports, const start_options& settings)
{
    VEMO_LOG(info, general) << "ts_udp_source_2::start_w_ports - stream=" << get_id()
                            << " starting network. listening to :" << settings.local_interface << ":"
                            << ports.front();
    auto network = std::make_shared<UDPNetwork>(
        m_io_service, UDPNetwork::options{.pool = settings.pool,
                                          .accept_handlers = as_handler(),
                                          .receive_headroom = get_header_overhead(),
                                          .buffer_size = buffer_size,
                                          .batched_receive = true,
                                          .receive_buffer_size = settings.receive_buffer_size});
    const std::vector<bool> bound = network->start_on_ports_with_device(
        {.local_ip = settings.local_interface, .device = settings.device}, ports);

    const std::ptrdiff_t needed = m_options.mode == ts_input_mode::rtp_with_fec ? std::ssize(bound) : 1;
    if (bound.empty() || std::count(bound.begin(), bound.begin() + needed, false) > 0) {
        network->stop();
        return false;
    }
    const std::lock_guard lock(m_listener_mutex);
    m_listener.network = std::move(network);
    return true;
}

void ts_udp_source_2::close_networks()
{
    std::unique_lock listener_lock(m_listener_mutex);
    const auto network = std::move(m_listener.network);
    const auto multicast = std::move(m_listener.multicast);
    listener_lock.unlock();
    if (!network && !multicast) return;

    if (network) network->stop();
    if (multicast) multicast->stop();

    // The consumer may be destroyed after a stop, so a datagram that is on its way there is waited for.
    if (m_send_mutex.is_held_by_this_thread()) return;
    const std::lock_guard lock(m_send_mutex);
}

ts_udp_source_2::listener ts_udp_source_2::listening() const
{
    const std::lock_guard lock(m_listener_mutex);
    return m_listener;
}

std::string ts_udp_source_2::get_listen_address_shared() const
{
    const std::lock_guard lock(m_listener_mutex);
    if (!m_listener.started) return {};
    return m_listener.address.empty() ? m_sender.published_address() : m_listener.address;
}

std::string ts_udp_source_2::description() const
{
    const std::lock_guard lock(m_listener_mutex);
    std::string text = m_listener.address;
    if (text.empty() && m_sender.sender()) text = canonical_text(m_sender.sender()->address());
    if (!text.empty()) text += ':';
    text += std::to_string(m_listener.port);

    const std::string& nic = m_listener.local_interface;
    if (!nic.empty() && nic != "0.0.0.0" && nic != "::") text += '@' + nic;
    return text;
}

void ts_udp_source_2::mark_pending()
{
    const std::lock_guard lock(m_send_mutex);
    m_clock.mark_synchronised();
}

bool ts_udp_source_2::handleReceive(const error_code& error, std::size_t size, buffer_handle buffer,
                                    int socket_index, const udp_endpoint& sender, receive_time time)
{
    VEMO_LOG(debug, general) << "ts_udp_source_2::handleReceive - prev_from=" << last_sender()
                             << " from=" << sender << " stream=" << get_id() << " socket=" << socket_index;
    if (error) {
        VEMO_LOG(error, general) << "ts_udp_source_2::handleReceive - ERROR = " << error.message() << " "
                                 << get_id();
        return false;
    }
    if (!buffer || size == 0) return false;

    const std::lock_guard lock(m_send_mutex);

    // FEC comes from other ports of the same sender.
    if (socket_index == 0) track_sender(sender);
    m_meter.count_packet(size);

    const std::size_t mtu =
        link_mtu - (is_ipv4(sender.address()) ? ipv4_header_allowance : ipv6_header_allowance);
    if (size > mtu) {
        VEMO_LOG(warning, general) << "ts_udp_source_2::handleReceive - discarding too large packet. size="
                                   << size << " stream=" << get_id() << " mtu=" << mtu << " from=" << sender;
        return false;
    }

    // The output stage writes its header in front of the payload.
    if (std::cmp_less(buffer.offset(), get_header_overhead())) buffer = copy_behind_overhead(buffer.bytes());
    if (!buffer) return false;

    m_arrival = time.present ? std::optional(time.ticks) : std::nullopt;
    return m_options.mode == ts_input_mode::raw ? handle_raw_receive(std::move(buffer))
                                                : handle_rtp_receive(std::move(buffer));
}

udp_endpoint ts_udp_source_2::last_sender() const
{
    const std::lock_guard lock(m_listener_mutex);
    return m_sender.sender().value_or(udp_endpoint{});
}

void ts_udp_source_2::track_sender(const udp_endpoint& sender)
{
    using enum sender_tracker::change;

    std::unique_lock lock(m_listener_mutex);
    const udp_endpoint previous = m_sender.sender().value_or(udp_endpoint{});
    const sender_tracker::change change = m_sender.on_datagram(sender);
    lock.unlock();

    if (change == collision_ended) clear_status(status_code::multiple_sources_detected);
    if (change == none || change == collision_ended) return;

    m_meter.set_sender_is_local(is_local_address(sender.address()));
    if (change == first_sender) return;

    VEMO_LOG(debug, general) << "ts_udp_source_2::handleReceive - from changed; prev_from=" << previous
                             << " from=" << sender << " stream=" << get_id();
    m_clock.reset();
    m_status = change == takeover ? status_code::none : status_code::multiple_sources_detected;
    if (change == collision_began) {
        VEMO_LOG(error, general) << "ts_udp_source_2::handleReceive - ERROR = collision; prev_from="
                                 << previous << " from=" << sender << " stream=" << get_id();
    }
}

void ts_udp_source_2::clear_status(status_code code)
{
    m_status.compare_exchange_strong(code, status_code::none);
}

void ts_udp_source_2::report_invalid_input()
{
    m_status = status_code::not_supported;
    m_invalid_until_ms = now_ms() + invalid_input_period_ms;
}

bool ts_udp_source_2::handle_raw_receive(buffer_handle datagram)
{
    std::optional<std::uint64_t> send_time;
    if (m_clock.latency_ms() > 0 && m_arrival) {
        put_clock(*m_arrival);
        send_time = m_clock.get_dejittered_time_to_send(*m_arrival);
    }
    return filter_ready_packet(std::move(datagram), send_time);
}

bool ts_udp_source_2::handle_rtp_receive(buffer_handle datagram)
{
    if (!is_valid_rtp(datagram.bytes())) {
        m_sequencer.check_fec_lapse();
        report_invalid_input();
        return true;
    }
    if (m_status == status_code::not_supported && now_ms() > m_invalid_until_ms)
        clear_status(status_code::not_supported);

    const rtp_header header = rtp_header_parse(datagram.bytes());
    if (header.payload_type != rtp_payload_type_fec)
        put_clock(m_options.use_rtp_timestamps ? header.timestamp : m_arrival.value_or(header.timestamp));
    m_sequencer.put(std::move(datagram));
    return true;
}

bool ts_udp_source_2::is_valid_rtp(byte_view datagram) const
{
    if (datagram.size() < rtp_fixed_header_size) {
        VEMO_LOG(warning, general) << "ts_udp_source_2::handleReceive - invalid size for rtp. size="
                                   << datagram.size() << " stream=" << get_id();
        return false;
    }
    const rtp_header header = rtp_header_parse(datagram);
    if (header.version != rtp_version) {
        VEMO_LOG(warning, general) << "ts_udp_source_2::handleReceive - bad rtp version "
                                   << int{header.version} << " " << get_id() << " this=" << this;
        return false;
    }

    const bool is_fec = header.payload_type == rtp_payload_type_fec;
    const bool carries_packets = is_fec || header.payload_type == rtp_payload_type_ts;
    if (!carries_packets && m_options.mode == ts_input_mode::rtp_with_fec) {
        VEMO_LOG(warning, general) << "ts_udp_source_2::handleReceive - unrecognized rtp payload type. pt=0x"
                                   << std::hex << int{header.payload_type} << " " << get_id();
        return false;
    }

    const std::optional<std::size_t> header_size = rtp_header_length(datagram);
    if (header_size) {
        const std::size_t headers = *header_size + (is_fec ? pro_mpeg_fec_header::size : 0);
        if (!carries_packets) return true;
        if (headers <= datagram.size() && (datagram.size() - headers) % ts_packet_size == 0) return true;
    }
    VEMO_LOG(warning, general) << "ts_udp_source_2::handleReceive - rtp header size mismatch. pkt size="
                               << datagram.size() << " header size=" << header_size.value_or(0)
                               << " is_fec=" << is_fec << " " << get_id();
    return false;
}

void ts_udp_source_2::put_clock(std::uint32_t timestamp)
{
    if (!m_clock.put_clock(timestamp) || m_options.mode == ts_input_mode::raw) return;
    set(m_clock.jitter_ms() >= min_flagged_jitter_ms && m_clock.jitter_ms() > m_clock.latency_ms(),
        high_jitter);
}

void ts_udp_source_2::filter_rtp_packet(buffer_handle packet, bool shared)
{
    std::optional<std::uint64_t> send_time;
    if (m_clock.latency_ms() > 0) {
        const std::optional<std::uint32_t> timestamp =
            m_options.use_rtp_timestamps ? rtp_header_parse(packet.bytes()).timestamp : m_arrival;
        if (timestamp) send_time = m_clock.get_dejittered_time_to_send(*timestamp);
    }

    if (!m_options.keep_rtp_header) {
        const std::size_t header_size = rtp_header_length(packet.bytes()).value_or(packet.size());
        if (header_size >= packet.size()) {
            VEMO_LOG(warning, general)
                << "ts_udp_source_2::filter_rtp_packet, bad rtp header size " << header_size
                << " payload=" << packet.size() << " id=" << get_id() << " this=" << this;
            return;
        }
        packet.set_offset(packet.offset() + static_cast<std::int32_t>(header_size));
    }

    if (shared) {
        buffer_handle copy = copy_behind_overhead(packet.bytes());
        if (!copy) return;
        copy.copy_marks_from(packet);
        packet = std::move(copy);
    }
    filter_ready_packet(std::move(packet), send_time);
}

bool ts_udp_source_2::filter_ready_packet(buffer_handle payload, std::optional<std::uint64_t> send_time)
{
    m_meter.count_payload(payload.size());
    m_meter.start_interval();
    if (m_options.keep_rtp_header && payload.capacity() > buffer_size) {
        report_invalid_input();
        return false;
    }
    VEMO_LOG(debug, general) << "ts_udp_source_2::filter_ready_packet - size=" << payload.size()
                             << " rtp_hdr=" << rtp_ts_payload_offset(payload.bytes()) << " id=" << get_id();
    return pace_or_flush(std::move(payload), {.timestamp = m_arrival, .send_time = send_time});
}

}  // namespace vemo
