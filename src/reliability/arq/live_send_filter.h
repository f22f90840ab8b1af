#pragma once

#include "reliability/arq/qos_send_filter.h"
#include "reliability/arq/retransmission_handler.h"

#include <memory>
#include <string>

namespace vemo {

class chunked_buffer_pool;
class fec_padding;
class retransmission_buffer;
class transmiter_fec;

/// The send filter of a live stream: it lets the FEC transmitter see each packet and sends the FEC packets
/// that fall due, stores the packet for resending, and can pad the stream with FEC packets. The derived class
/// supplies the wire format.
///
/// Owned by the sink, which makes every call under the sink mutex: `put` on the sending thread,
/// `handle_message` and its resends on the worker.
class live_send_filter : public qos_send_filter, private retransmission_handler {
public:
    struct options {
        std::string id{};  ///< Names the stream in the log.
        bool short_stream_id = false;
        bool stamp_send_time = false;  ///< Headers carry the time of sending, not the caller's timestamp.
        bool hold_fec = false;         ///< Keep two of three FEC packets back, to pad the stream with.
        bool header_pool = false;      ///< Headers get buffers of their own; see `put`.
        bool fragment_lists = false;   ///< Packets will come through `put_fragments`.
    };

    ~live_send_filter() override;

    void start(const start_options& options) override;
    void reconfigure(const reconfigure_options& options) override;
    void stop() override;
    void drop_retransmission_buffer() override;

    /// With a header pool, the header goes into a pool buffer, and a given `header` is copied there and kept
    /// as it is but for the stream id. Without one, the header is written into `header`, or, if that is
    /// empty, into the 12 bytes in front of the payload's offset.
    /// The payload is not copied, and must not change after it has been sent.
    bool put(const buffer_handle& header, const buffer_handle& payload, uint32_t sequence,
             uint32_t timestamp) override;
    bool put_fragments(uint8_t payload_flags, const fragment_list& payload, uint32_t sequence,
                       uint32_t timestamp) override;

    void set_fec_overhead(int overhead, int min_latency_ms) override;
    void set_link_state(const link_state& state) override;
    void set_padding_bitrate(int bitrate) override;

    bool get_arq_stats(arq_stats& stats) const override;
    bool get_fec_stats(fec_stats& stats) override;
    void reset_stats() override;

protected:
    live_send_filter(send_filter_handler& handler, options options);

    const std::string& id() const { return m_options.id; }
    void answer_request(const buffer_handle& request);

    virtual void write_header(uint8_t* header, uint32_t sequence, uint32_t timestamp,
                              uint16_t fec_block) const = 0;
    /// Takes over a header that the caller wrote, and returns the sequence number in it.
    virtual uint32_t copy_header(uint8_t* header, const uint8_t* original) const = 0;
    virtual void stamp_time(uint8_t* header, uint32_t timestamp) const = 0;
    virtual void stamp_fec_packet(uint8_t* header) const = 0;
    virtual void stamp_retransmission(uint8_t* header) const = 0;

private:
    /// A datagram in two buffers; `header` is empty when `payload` starts with it.
    struct packet_parts {
        buffer_handle header;
        buffer_handle payload;
    };

    void resend_packet(const buffer_handle& header, const buffer_handle& payload, uint32_t time_ms) override;
    void resend_fragments(const buffer_handle& header, const fragment_list& payload,
                          uint32_t time_ms) override;

    fec_options fit_to_latency(fec_options fec) const;
    void make_header_pool(int max_packet_rate);
    void make_store();
    void make_transmitter(const fec_options& fec);

    std::optional<packet_parts> place_header(const buffer_handle& header, const buffer_handle& payload);
    uint16_t protect(const buffer_handle& header, const buffer_handle& payload);
    send_options stamp_send_time(uint8_t* header) const;
    void send_force_padding();

    const options m_options;
    std::unique_ptr<chunked_buffer_pool> m_header_pool;
    std::unique_ptr<retransmission_buffer> m_store;
    std::unique_ptr<transmiter_fec> m_fec;
    std::unique_ptr<fec_padding> m_padding;  ///< Only with `hold_fec`.
};

}  // namespace vemo
