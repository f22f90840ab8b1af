#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <boost/lockfree/spsc_queue.hpp>

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/status_code.h"
#include "ts/toolkit/pat_section.h"
#include "ts/toolkit/pmt_section.h"

namespace vemo {

/// Lets SCTE-35 packets into a stream that was multiplexed elsewhere. It rewrites the first program's PMT to
/// announce an SCTE-35 stream unless there is one, holds the packets that wait to be inserted, and keeps the
/// continuity counters of both PIDs running.
///
/// Owned by a data_source. One thread at a time queues packets; every other call comes from the thread that
/// delivers the source's data.
class scte35_injector {
public:
    /// A PMT that cannot be rebuilt is reported in `status`. Both arguments outlive this object.
    scte35_injector(const std::string& id, std::atomic<status_code>& status) : m_id(id), m_status(status) {}

    /// Walks the whole packets of the buffer, behind its RTP header if it has one. A PMT of several packets
    /// is held back, with null packets in its place, until it is complete. It is then written where its last
    /// packet was, and the handle comes back with a longer buffer that has the same head-room.
    void fix_pmt(buffer_handle& buffer);

    bool queue_packet(byte_view packet);
    bool has_packets() const { return m_waiting.read_available() > 0; }
    /// Moves waiting packets into `room`, as many as fit, and returns the bytes written.
    std::size_t take_packets(byte_span room);

private:
    static constexpr std::size_t max_waiting_packets = 100;

    /// The packet in hand during a walk.
    struct cursor {
        buffer_handle& buffer;
        std::size_t position;

        std::uint8_t* packet() const { return buffer.data() + position; }
        /// Leaves the cursor on the last of the new packets.
        void replace_with(std::span<const ts_packet> packets);
    };

    // These answer false to end the walk.
    bool on_pat_packet(const std::uint8_t* packet);
    bool on_pmt_packet(cursor& at);
    bool add_scte35_stream();

    bool adopt_scte35_stream();
    std::optional<std::uint16_t> find_free_pid() const;
    bool rebuild_pmt();
    void write_rebuilt_pmt(cursor& at);
    void on_scte35_packet(std::uint8_t* packet);
    void stamp_continuity_counter(std::uint8_t* packet);

    const std::string& m_id;
    std::atomic<status_code>& m_status;

    pat_section m_pat;
    pmt_section m_pmt;
    std::optional<std::uint16_t> m_pmt_pid;
    std::optional<std::uint16_t> m_scte35_pid;
    /// The next values to use; only their low four bits count.
    std::optional<unsigned> m_pmt_counter;
    std::optional<unsigned> m_scte35_counter;

    boost::lockfree::spsc_queue<ts_packet, boost::lockfree::capacity<max_waiting_packets>> m_waiting;
};

}  // namespace vemo
