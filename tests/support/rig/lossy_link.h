// A bad network between senders and a server, for tests: a UDP relay with a thread of its own. Senders talk
// to the link's port; the server sees each of them under its own address, with another port.
// It runs on real time. Any thread may call it, except from inside its filter.
//
//     rig::lossy_link link(server.local(), rig::link_settings::both_ways({.loss = 0.3, .delay = 25ms}));
#pragma once

#include "support/rig/listening_port.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace vemo::rig {

/// What happens to the datagrams that go one way.
struct impairment {
    double loss = 0;       ///< The share that is lost, from 0 to 1.
    int burst_length = 1;  ///< Losses come in runs of this many, at the same overall share.
    duration delay{};
    double reorder = 0;  ///< The share that is held back, so that later ones overtake it.
    duration reorder_delay = 5ms;
    std::uint64_t bitrate = 0;    ///< A bottleneck, in bits of UDP payload per second; 0 for none.
    duration queue_time = 100ms;  ///< What would wait longer at the bottleneck is dropped.
};

struct link_settings {
    impairment to_server{};
    impairment to_sender{};
    bool cut = false;

    static link_settings both_ways(const impairment& each) { return {.to_server = each, .to_sender = each}; }
};

enum class direction { to_server, to_sender };

struct link_datagram {
    direction way;
    const endpoint& sender;  ///< The sender that the datagram comes from or goes to.
    byte_view data;
};

struct link_counts {
    std::uint64_t passed = 0;
    std::uint64_t passed_bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_bytes = 0;
};

class lossy_link {
public:
    /// Sees every datagram before the impairments do, on the link's thread. True drops it.
    using filter = std::function<bool(const link_datagram&)>;

    /// Listens on `port` of the server's address; 0 takes a free one. The seed fixes the pattern of losses.
    /// With `ipv6_too`, for a server on 127.0.0.1 that listens on ::1 too on the same port, so does the link,
    /// and what comes to it there goes to the server there.
    explicit lossy_link(const endpoint& server, const link_settings& settings = {}, std::uint32_t seed = 1,
                        std::uint16_t port = 0, bool ipv6_too = false);
    ~lossy_link();

    const endpoint& local() const { return m_front.local(); }
    std::uint16_t port() const { return local().port; }

    /// Settings for every sender address that has none of its own. Each address has its own bottleneck.
    void set(const link_settings& settings);
    void set(const std::string& sender_address, const link_settings& settings);
    /// Cuts or restores the whole link, or one sender address, and keeps the other settings.
    void set_cut(bool cut);
    void set_cut(const std::string& sender_address, bool cut);
    void drop_if(filter drops);
    /// Sends each datagram that `duplicates` picks, and that passes, twice, as a faulty relay may.
    void duplicate_if(filter duplicates);
    /// Holds each datagram that `held` picks until the next one that `overtakes` picks has gone the same way
    /// between the same two ends; then the held ones follow it, so that the later one arrives first. One
    /// that nothing overtakes goes on its way after `longest_hold`.
    void hold_until_overtaken(filter held, filter overtakes, duration longest_hold = 100ms);

    /// For one sender address, or for all when it is empty.
    link_counts counts(direction way, const std::string& sender_address = {}) const;

private:
    /// One direction of one sender address.
    struct lane {
        std::mt19937 random;
        int burst_left = 0;
        time_point busy_until{};
        link_counts counts{};
    };
    struct delayed {
        const udp_socket* via;
        endpoint to;
        bytes data;
    };
    struct held_datagram {
        time_point until;
        delayed datagram;
    };
    struct overtaking {
        filter held;
        filter overtakes;
        duration longest_hold{};
        std::multimap<std::pair<endpoint, direction>, held_datagram> waiting;
    };

    void run(const std::stop_token& stop);
    void wait_for_work() const;
    void relay(const link_datagram& datagram, const udp_socket& via, const endpoint& to);
    void release_held_too_long(time_point now);
    lane& lane_of(const link_datagram& datagram);
    /// The server's address of the sender's family.
    const endpoint& server_for(const endpoint& sender) const;
    /// When the datagram arrives; nothing if it is lost.
    static std::optional<time_point> fate(lane& path, const impairment& rules, std::size_t size,
                                          time_point now);

    const endpoint m_server;
    const endpoint m_server_on_ipv6;
    const std::uint32_t m_seed;

    // Only the link's thread touches these.
    listening_port m_front;
    std::map<endpoint, udp_socket> m_backs;  ///< By sender.
    std::multimap<time_point, delayed> m_in_flight;

    mutable std::mutex m_mutex;
    link_settings m_settings;
    std::map<std::string, link_settings> m_own_settings;
    filter m_drops;
    filter m_duplicates;
    overtaking m_overtaking;
    std::map<std::pair<std::string, direction>, lane> m_lanes;

    std::jthread m_thread;
};

}  // namespace vemo::rig
