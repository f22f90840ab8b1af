// Puts numbered packets back in order, and decides which missing ones to ask for and when to give them up.
// Owned by a session; used under the receiver's mutex.
#pragma once

#include "support/rig/wire.h"

#include <functional>
#include <map>
#include <optional>

namespace vemo::rig {

class reorder_buffer {
public:
    using packet_handler = std::function<void(std::int64_t sequence, byte_view packet)>;

    explicit reorder_buffer(packet_handler deliver) : m_deliver(std::move(deliver)) {}

    /// Names the first packet. Call it before the first `insert`.
    void start_at(std::int64_t sequence) { m_next = m_end = sequence; }
    /// Delivers nothing, and gives nothing up, until `release`: the packets before the first may yet be
    /// found missing. Call it before anything has been delivered.
    void hold() { m_held = true; }
    bool held() const { return m_held; }
    /// Delivers from `first` on. The numbers from there to the first one held are missing, found so now.
    void release(std::int64_t first, time_point now);
    /// Takes the numbers before `first` for none of the stream's: those still missing are no longer, and
    /// delivery goes on from there. None may have come.
    void move_start(std::int64_t first);
    /// False for a packet that is already here, delivered or given up.
    bool insert(std::int64_t sequence, byte_view packet, time_point now);
    /// Takes the packets before `end` that have not been seen as missing, as a later packet would.
    void reveal(std::int64_t end, time_point now);

    /// The missing packets that are due for a request now, which is then taken as made.
    std::vector<std::int64_t> take_due_requests(time_point now, duration reorder_time, duration round_trip);
    /// How long ago a missing packet was asked for, if that happened exactly once.
    std::optional<duration> time_since_only_request(std::int64_t sequence, time_point now) const;
    /// Skips the oldest missing packets that were noticed before `deadline` and asked for often enough.
    /// Returns their number, and adds them to `numbers` where it is given.
    std::uint64_t give_up(time_point deadline, int least_requests,
                          std::vector<std::int64_t>* numbers = nullptr);

    /// The first packet that has not been delivered.
    std::int64_t next() const { return m_next; }
    /// One past the highest packet seen or revealed.
    std::int64_t end() const { return m_end; }
    /// The packets before `end` that have neither arrived nor been given up.
    std::size_t missing() const { return m_missing.size(); }
    /// Marks the packets that are missing now as counted among the dropped ones in a report.
    void note_counted();
    /// Whether a packet is missing and was counted so.
    bool counted_missing(std::int64_t sequence) const;

private:
    struct gap {
        time_point noticed;
        time_point requested{};
        int requests = 0;
        bool counted = false;
    };

    void deliver_waiting();

    packet_handler m_deliver;
    std::int64_t m_next = 0;
    std::int64_t m_end = 0;
    bool m_held = false;
    std::map<std::int64_t, gap> m_missing;
    std::map<std::int64_t, bytes> m_waiting;
};

}  // namespace vemo::rig
