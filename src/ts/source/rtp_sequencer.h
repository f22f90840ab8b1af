#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/rtp_header.h"
#include "ts/source/source_stats.h"

namespace vemo {

class pro_mpeg_receiver_fec;

/// Puts received RTP packets back in order, repairs losses while row/column FEC is arriving, and counts what
/// stays lost and the restarts of the stream.
/// Owned by the transport-stream source; every call is made under its send mutex.
class rtp_sequencer {
public:
    class output {
    public:
        /// The next media packet. A `shared` one is still needed for repairs and must not be changed.
        virtual void filter_rtp_packet(buffer_handle packet, bool shared) = 0;
        /// The sender's clock can no longer be taken to be the one it was.
        virtual void on_stream_restart() = 0;

    protected:
        ~output() = default;
    };

    static constexpr std::uint32_t max_reorder_capacity = 512;

    struct options {
        std::string id{};
        bool with_fec = false;
        /// A gap is given up once this many packets wait behind it.
        std::uint32_t reorder_capacity = 0;
    };

    rtp_sequencer(output& target, options settings);
    ~rtp_sequencer();

    /// Takes a media or FEC packet whose header has been checked.
    void put(buffer_handle packet);
    /// Notices that FEC has stopped arriving. put() does so too.
    void check_fec_lapse();

    /// Fills in the counts of loss, restarts and FEC.
    void get_totals(source_stats& totals) const;
    void reset_stats();

private:
    void put_in_order(buffer_handle packet, const rtp_header& header);
    bool top_is_due() const;
    void release_top(const char* caller);
    void flush_reorder_buffer();

    void release(buffer_handle packet);
    void handle_rtp_packet_w_fec(buffer_handle packet);
    void handle_repaired_packets(std::span<const buffer_handle> packets);
    void start_fec();
    void stop_fec();
    void handle_rtp_packet(buffer_handle packet, bool from_fec);
    /// Counts a loss or a restart between the last released packet and this one.
    void account_for_break(const rtp_header& header, bool from_fec);
    std::string waiting_sequences() const;

    output& m_output;
    const options m_options;

    /// A heap with the lowest sequence number on top.
    std::vector<buffer_handle> m_heap;
    std::optional<rtp_header> m_last_released;
    std::uint64_t m_lost = 0;
    std::uint64_t m_restarts = 0;

    bool m_fec_active = false;
    std::int64_t m_fec_deadline_ms = 0;
    std::int64_t m_packets_since_fec = 0;
    std::unique_ptr<pro_mpeg_receiver_fec> m_fec;
    std::uint64_t m_fec_dropped = 0;  ///< What earlier FEC receivers counted as missing.
};

}  // namespace vemo
