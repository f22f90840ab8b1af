#pragma once

#include "sinks/bonded/distribution_link.h"

#include <deque>
#include <vector>

namespace vemo {

/// Decides which link sends each packet of a bonded stream. The links take turns, and one whose limiter has
/// no room passes its turn on, so the traffic settles in proportion to what each can carry. Backup links are
/// asked last. Every link stores every media packet, so that any of them can resend it.
///
/// A member of the bonded sink; every call is made under its mutex.
class packet_distributor {
public:
    static constexpr std::size_t max_pending_packets = 1024;

    /// `stream` is for the log.
    explicit packet_distributor(std::string stream) : m_stream(std::move(stream)) {}

    /// Starts over with these links, which the caller keeps alive until its next call.
    void set_links(const std::vector<distribution_link*>& links);

    /// False for a FEC packet that no link had room for, and for any packet while there is no link. Media
    /// then waits for the next links, which get it to store.
    bool send_packet(const bonded_packet& packet);

    void reset_force_credits();
    void drop_pending_packets() { m_pending_packets.clear(); }

private:
    struct slot {
        distribution_link* link = nullptr;
        /// The link's share of the forced traffic that it has not had yet, in ten-thousandths of a byte.
        std::int64_t force_credit = 0;
    };

    void keep_pending(const bonded_packet& packet);
    void store_pending_packets();
    bool offer_round(const bonded_packet& packet, bool to_backups, bool sent);
    void force(const bonded_packet& packet);
    void add_force_credits(std::uint64_t cost);
    void advance_cursor() { m_cursor = (m_cursor + 1) % m_slots.size(); }

    const std::string m_stream;
    std::vector<slot> m_slots;
    std::size_t m_cursor = 0;  ///< The slot that is asked first.
    std::deque<bonded_packet> m_pending_packets;
};

}  // namespace vemo
