// A live stream at the receiver: repair by FEC and resends, then decryption and decompression.
// Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/fec_repair.h"
#include "support/rig/session.h"

namespace vemo::rig {

class stream_session : public session {
public:
    struct terms {
        duration latency{};
        bytes agreed_key{};
        bool expects_fec = false;
        bool probably_starts_at_zero = false;
        std::uint32_t report_id = message_id::report;
    };

    stream_session(const context& setup, const terms& agreed);

    void on_datagram(peer& from, byte_view datagram, time_point now) override;
    void tick(time_point now, bool probe_tail) override;

protected:
    /// A media, resent or FEC packet that came in a datagram of `size` bytes.
    void on_packet(byte_view packet, std::size_t size, time_point now);
    /// The peer that gets the next retransmission request, if any can.
    virtual peer* request_path() { return &m_sender; }
    virtual duration reorder_time() const { return m_options.reorder_time; }

private:
    void deliver(std::int64_t sequence, byte_view packet) override;
    void send_request(std::span<const std::int64_t> sequences) override;

    void start(std::uint16_t first_seen);
    void note_flow(byte_view packet);
    void offer_to_fec(std::int64_t sequence, byte_view packet, time_point now);
    void apply(const fec_repair::outcome& repair, time_point now);
    void request_tail(time_point now);

    terms m_terms;
    std::optional<packet_cipher> m_cipher;
    fec_repair m_fec;
    bool m_started = false;
    bool m_flow_moves = false;
    time_point m_last_news;
    bytes m_decrypted;
    bytes m_decompressed;
};

}  // namespace vemo::rig
