#pragma once

#include "core/common/runtime/buffer_handle.h"

#include <boost/circular_buffer.hpp>

#include <deque>
#include <functional>

namespace vemo {

/// Fills a stream up to a target bitrate. There is no padding packet: the filler is FEC packets, first those
/// that were held back for the purpose and then repeats of recent ones, so it still helps the receiver.
/// Owned by the live send filter; every call is made under the sink mutex.
///
/// `bytes_sent` is always the filter's count of all the bytes it has sent, whatever their kind.
class fec_padding {
public:
    /// Sends one FEC packet; true when it went out.
    using sender = std::function<bool(const buffer_handle&)>;

    fec_padding();

    void start(int max_packet_rate, uint32_t max_latency_ms);

    /// In bits per second; 0 for no padding.
    void set_padding_bitrate(int bitrate, uint64_t bytes_sent);

    /// Takes a new FEC packet, made while `current_block` is open. True for every third one, which the caller
    /// sends now; the others are held back.
    bool send_fec_now(const buffer_handle& packet, uint16_t current_block);

    /// Sends up to four packets if the stream is below its target.
    void send_force_padding(uint64_t bytes_sent, const sender& send);

    /// For the log's account of what the rate is made of.
    void count_fec(size_t bytes) { m_since_record.fec += bytes; }
    void count_resent(size_t bytes) { m_since_record.resent += bytes; }

private:
    struct held_packet {
        buffer_handle packet;
        int64_t time_ms;
    };

    struct rate_record {
        int64_t ticks;
        uint64_t bytes_sent;
    };

    struct byte_counts {
        uint64_t padding = 0;
        uint64_t fec = 0;
        uint64_t resent = 0;
    };

    void hold(const buffer_handle& packet);
    void trim_history();
    int64_t smallest_deficit(int64_t now, uint64_t bytes_sent) const;
    buffer_handle take_filler();
    void record_rate(int64_t now, uint64_t bytes_sent);

    int m_target = 0;
    int64_t m_hold_time_ms = 0;
    size_t m_history_limit = 0;
    uint32_t m_fec_counter = 0;
    uint16_t m_last_block = 0;

    std::deque<held_packet> m_held;       ///< Newest first.
    std::deque<buffer_handle> m_history;  ///< Recent FEC packets; the next to repeat is at the front.
    boost::circular_buffer<rate_record> m_rate_history;
    byte_counts m_since_record;
};

}  // namespace vemo
