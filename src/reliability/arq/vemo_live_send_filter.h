#pragma once

#include "reliability/arq/live_send_filter.h"

namespace vemo {

/// The live send filter with this protocol's headers (see media_header.h).
/// Owned by the sink, which makes every call under the sink mutex.
///
/// A resend reaches the handler as a private copy of the media header and the first two payload bytes,
/// followed by the rest of the stored packet. The handler may stamp its flow id into that copy.
class vemo_live_send_filter final : public live_send_filter {
public:
    vemo_live_send_filter(send_filter_handler& handler, options options);

    bool handle_message(const buffer_handle& message) override;

private:
    void write_header(uint8_t* header, uint32_t sequence, uint32_t timestamp,
                      uint16_t fec_block) const override;
    uint32_t copy_header(uint8_t* header, const uint8_t* original) const override;
    void stamp_time(uint8_t* header, uint32_t timestamp) const override;
    void stamp_fec_packet(uint8_t* header) const override;
    void stamp_retransmission(uint8_t* header) const override;
};

}  // namespace vemo
