/*
 * Relays datagrams between senders and a server on one thread and spoils them on the way. run()
 * reads the front and, for each sender, a back socket; relay() decides under the mutex whether a
 * datagram is dropped, held or put into m_in_flight under its arrival time, and run() sends what
 * is due. The setters change settings and filters under the same mutex, so they apply from the
 * next datagram on. Random numbers, bottleneck and counts belong to a lane, one for each sender
 * address and direction, whatever the sender's port.
 */
#include "support/rig/lossy_link.h"

#include <poll.h>

#include <algorithm>

namespace vemo::rig {

namespace {

constexpr duration longest_sleep = 5ms;

// The generator gives 32-bit numbers, so a probability of 1 holds for each of them. At 0 nothing
// is drawn, and the lane's random sequence does not move on.
bool chance(std::mt19937& random, double probability)
{
    return probability > 0 && static_cast<double>(random()) < probability * 0x1p32;
}

}  // namespace

lossy_link::lossy_link(const endpoint& server, const link_settings& settings, std::uint32_t seed,
                       std::uint16_t port, bool ipv6_too)
    : m_server(server),
      m_server_on_ipv6{.address = "::1", .port = server.port},
      m_seed(seed),
      m_front({.address = server.address, .port = port}, ipv6_too),
      m_settings(settings),
      m_thread([this](const std::stop_token& stop) { run(stop); })
{}

// m_thread is declared last, so it starts when the other members are ready and is stopped and
// joined before they are destroyed.
lossy_link::~lossy_link() = default;

void lossy_link::set(const link_settings& settings)
{
    const std::lock_guard lock(m_mutex);
    m_settings = settings;
}

void lossy_link::set(const std::string& sender_address, const link_settings& settings)
{
    const std::lock_guard lock(m_mutex);
    m_own_settings[sender_address] = settings;
}

void lossy_link::set_cut(bool cut)
{
    const std::lock_guard lock(m_mutex);
    m_settings.cut = cut;
    // Addresses with settings of their own do not look at m_settings, so each needs the change
    // too.
    for (auto& [address, settings] : m_own_settings) settings.cut = cut;
}

void lossy_link::set_cut(const std::string& sender_address, bool cut)
{
    const std::lock_guard lock(m_mutex);
    // An address without settings of its own gets a copy of the common ones here, and from then on
    // set() for all senders no longer reaches it.
    m_own_settings.try_emplace(sender_address, m_settings).first->second.cut = cut;
}

void lossy_link::drop_if(filter drops)
{
    const std::lock_guard lock(m_mutex);
    m_drops = std::move(drops);
}

void lossy_link::duplicate_if(filter duplicates)
{
    const std::lock_guard lock(m_mutex);
    m_duplicates = std::move(duplicates);
}

void lossy_link::hold_until_overtaken(filter held, filter overtakes, duration longest_hold)
{
    const std::lock_guard lock(m_mutex);
    m_overtaking = {.held = std::move(held),
                    .overtakes = std::move(overtakes),
                    .longest_hold = longest_hold,
                    .waiting = {}};
}

link_counts lossy_link::counts(direction way, const std::string& sender_address) const
{
    const std::lock_guard lock(m_mutex);
    link_counts total;
    for (const auto& [key, path] : m_lanes) {
        if (key.second != way || (!sender_address.empty() && key.first != sender_address)) continue;
        total.passed += path.counts.passed;
        total.passed_bytes += path.counts.passed_bytes;
        total.dropped += path.counts.dropped;
        total.dropped_bytes += path.counts.dropped_bytes;
    }
    return total;
}

void lossy_link::run(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        wait_for_work();
        m_front.receive([&](const endpoint& sender, byte_view data) {
            // The back socket is made once per sender, on the sender's address with port 0.
            // Entries are not erased while the link runs, so the pointers to these sockets in
            // m_in_flight stay valid.
            const udp_socket& back = m_backs.try_emplace(sender, endpoint{sender.address, 0}).first->second;
            relay({direction::to_server, sender, data}, back, server_for(sender));
        });
        for (auto& back : m_backs)
            back.second.receive([&](const endpoint&, byte_view data) {
                relay({direction::to_sender, back.first, data}, m_front.toward(back.first), back.first);
            });

        // Comes before the lookup of what is due, so that a datagram whose hold has run out leaves
        // in this same round.
        release_held_too_long(clock::now());
        const auto due_end = m_in_flight.upper_bound(clock::now());
        for (auto each = m_in_flight.begin(); each != due_end; each = m_in_flight.erase(each))
            each->second.via->send(each->second.to, each->second.data);
    }
}

void lossy_link::wait_for_work() const
{
    std::vector<pollfd> watched;
    for (const int front : m_front.descriptors())
        watched.push_back({.fd = front, .events = POLLIN, .revents = 0});
    for (const auto& [sender, back] : m_backs)
        watched.push_back({.fd = back.descriptor(), .events = POLLIN, .revents = 0});
    const duration sleep = m_in_flight.empty() ? longest_sleep : m_in_flight.begin()->first - clock::now();
    // An overdue datagram gives a negative sleep, which becomes 0. The upper bound also limits how
    // late a stop request or the end of a hold is noticed.
    const timespec timeout{.tv_sec = 0, .tv_nsec = std::clamp(sleep, duration{}, longest_sleep) / 1ns};
    ppoll(watched.data(), watched.size(), &timeout, nullptr);
}

void lossy_link::relay(const link_datagram& datagram, const udp_socket& via, const endpoint& to)
{
    const std::lock_guard lock(m_mutex);
    const auto own = m_own_settings.find(datagram.sender.address);
    const link_settings& settings = own == m_own_settings.end() ? m_settings : own->second;
    const impairment& rules = datagram.way == direction::to_server ? settings.to_server : settings.to_sender;
    lane& path = lane_of(datagram);

    // The filter is asked first, so it sees datagrams even while the link is cut. What is stopped
    // here skips fate() and uses up no random number, burst or bottleneck time.
    const bool stopped = (m_drops && m_drops(datagram)) || settings.cut;
    const auto arrival = stopped ? std::nullopt : fate(path, rules, datagram.data.size(), clock::now());
    if (!arrival) {
        ++path.counts.dropped;
        path.counts.dropped_bytes += datagram.data.size();
        return;
    }
    ++path.counts.passed;
    path.counts.passed_bytes += datagram.data.size();
    delayed relayed{&via, to, {datagram.data.begin(), datagram.data.end()}};
    const std::pair ends{datagram.sender, datagram.way};
    // A held datagram is neither duplicated nor able to release others. Its time limit counts from
    // the moment it would have arrived.
    if (m_overtaking.held && m_overtaking.held(datagram)) {
        m_overtaking.waiting.emplace(ends,
                                     held_datagram{*arrival + m_overtaking.longest_hold, std::move(relayed)});
        return;
    }
    // The copy goes in before the move below empties `relayed`; the pair counts as one passed
    // datagram.
    if (m_duplicates && m_duplicates(datagram)) m_in_flight.emplace(*arrival, relayed);
    m_in_flight.emplace(*arrival, std::move(relayed));
    if (!m_overtaking.overtakes || !m_overtaking.overtakes(datagram)) return;
    // Those of equal time leave in the order they were put in.
    auto [first, last] = m_overtaking.waiting.equal_range(ends);
    for (; first != last; first = m_overtaking.waiting.erase(first))
        m_in_flight.emplace(*arrival, std::move(first->second.datagram));
}

// A held datagram counts as passed, so it must not wait for ever.
void lossy_link::release_held_too_long(time_point now)
{
    const std::lock_guard lock(m_mutex);
    for (auto each = m_overtaking.waiting.begin(); each != m_overtaking.waiting.end();) {
        if (each->second.until > now) {
            ++each;
            continue;
        }
        m_in_flight.emplace(each->second.until, std::move(each->second.datagram));
        each = m_overtaking.waiting.erase(each);
    }
}

lossy_link::lane& lossy_link::lane_of(const link_datagram& datagram)
{
    const std::string& address = datagram.sender.address;
    const auto [found, added] = m_lanes.try_emplace({address, datagram.way});
    if (added) {
        // Mixing the address, the link's seed and the direction gives each lane a random sequence
        // that does not depend on which sender came first.
        std::vector<std::uint32_t> material(address.begin(), address.end());
        material.insert(material.end(), {m_seed, static_cast<std::uint32_t>(datagram.way)});
        std::seed_seq seeds(material.begin(), material.end());
        found->second.random.seed(seeds);
    }
    return found->second;
}

const endpoint& lossy_link::server_for(const endpoint& sender) const
{
    // An IPv6 sender reaches a front on 127.0.0.1 only by its twin on ::1, and the server has one too.
    return is_ipv6(sender) && !is_ipv6(m_server) ? m_server_on_ipv6 : m_server;
}

std::optional<time_point> lossy_link::fate(lane& path, const impairment& rules, std::size_t size,
                                           time_point now)
{
    // A burst starts with the probability that makes bursts cover the wanted share of all datagrams.
    const double length = rules.burst_length;
    // A loss of 0.3 in bursts of 3 gives 0.3 / (3 - 0.3 * 2) = 0.125: on average 7 datagrams pass
    // before a burst takes 3, which is 3 in 10.
    if (path.burst_left == 0 && chance(path.random, rules.loss / (length - rules.loss * (length - 1))))
        path.burst_left = rules.burst_length;
    if (path.burst_left > 0) {
        --path.burst_left;
        return std::nullopt;
    }

    time_point departure = now;
    if (rules.bitrate > 0) {
        if (path.busy_until - now > rules.queue_time) return std::nullopt;
        // 1000 bytes at 1,000,000 bit/s take 8 ms. A datagram starts when the one before it is
        // through, and dropped ones take up no time.
        const std::chrono::nanoseconds on_the_wire(size * 8 * std::nano::den / rules.bitrate);
        departure = path.busy_until = std::max(path.busy_until, now) + on_the_wire;
    }
    return departure + rules.delay + (chance(path.random, rules.reorder) ? rules.reorder_delay : duration{});
}

}  // namespace vemo::rig
