#pragma once

#include "reliability/arq/progressive_retransmission_handler.h"
#include "reliability/arq/qos_send_filter.h"

#include <memory>

namespace vemo {

class progressive_retransmission_buffer;

/// The send filter of a file upload: 32-bit sequence numbers, no FEC and no padding. It answers a
/// retransmission request from its cache or, if started without one, passes it to the late-data provider.
/// Owned by the upload sink, which serialises the calls.
class progressive_send_filter final : public qos_send_filter, private progressive_retransmission_handler {
public:
    explicit progressive_send_filter(send_filter_handler& handler, bool short_stream_id = false);
    ~progressive_send_filter() override;

    void start(const start_options& options) override;
    void stop() override;

    /// The header is written into `header`, or, if that is empty, over the first 12 bytes of the payload.
    bool put(const buffer_handle& header, const buffer_handle& payload, uint32_t sequence,
             uint32_t timestamp) override;

    /// An upload has no fragmented packets: always false.
    bool put_fragments(uint8_t, const fragment_list&, uint32_t, uint32_t) override { return false; }

    bool handle_message(const buffer_handle& message) override;
    void acknowledge(uint32_t sequence) override;
    bool set_late_data_provider(late_data_provider* provider) override;
    void set_link_state(const link_state& state) override;

    bool get_arq_stats(arq_stats& stats) const override;
    bool get_fec_stats(fec_stats&) override { return false; }
    void reset_stats() override;
    uint32_t get_cache_size() const override;

private:
    void resend_packet(const buffer_handle& header, const buffer_handle& payload) override;
    late_data give_late_data(uint32_t sequence) override;
    void update_last_good(uint32_t sequence) override;

    std::unique_ptr<progressive_retransmission_buffer> m_store;
    late_data_provider* m_late_data_provider = nullptr;
};

}  // namespace vemo
