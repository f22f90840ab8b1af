/// The base of the muxer's PAT and PMT: says when the table is due again, by the mux clock or by the number
/// of packets that have gone out, and keeps its continuity counter.
///
/// Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/mux_time.h"

#include <string>

namespace vemo {

class muxy_table_es {
public:
    /// Makes the table due at `mux_time`. A `packet_interval` of 0 turns the count rule off.
    void start(std::int64_t mux_time, std::uint64_t packet_interval, const std::string& id);

    /// Whether the table's time has come, or the clock has gone back by more than a second.
    bool probe_buffer(std::int64_t mux_time);
    /// Whether a whole interval of packets has gone out without the table.
    bool probe_packet_count();
    /// Notes that the table has just been sent.
    void set_curr_mux_time(std::int64_t mux_time);

    void count_packet() { ++m_packet_counter; }
    std::uint64_t packets_since_sent() const { return m_packet_counter; }

protected:
    /// The name is "pat" or "pmt", for log lines.
    explicit muxy_table_es(std::string_view name) : m_name(name) {}

    /// Gives the packet the next continuity counter, and returns it.
    const ts_packet& stamp(ts_packet& packet);

    std::string m_id;

private:
    const std::string_view m_name;
    std::int64_t m_next_send_time = 0;
    std::uint64_t m_packet_interval = 0;
    std::uint64_t m_packet_counter = 0;
    unsigned m_continuity_counter = 0;
};

}  // namespace vemo
