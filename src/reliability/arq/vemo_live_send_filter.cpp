/*
 * Supplies the protocol's header handling to the live send filter and sorts out incoming messages.
 * `handle_message` accepts retransmission requests alone and passes them to the base class; the
 * other methods are hooks for that class, which write, copy or patch a header in place. They take
 * the stream id and the sequence width from the filter's current settings, except that a resend
 * keeps the id form of its stored header.
 */
#include "reliability/arq/vemo_live_send_filter.h"

#include "core/common/protocol/media_header.h"
#include "core/common/runtime/logger.h"

namespace vemo {

vemo_live_send_filter::vemo_live_send_filter(send_filter_handler& handler, options options)
    : live_send_filter(handler, std::move(options))
{}

bool vemo_live_send_filter::handle_message(const buffer_handle& message)
{
    const auto type = received_type(message);
    if (!type) return false;
    if (!is_retransmission_request(*type)) {
        VEMO_LOG(error, data_path) << "vemo_live_send_filter::handle_message - incorrect payload type; pt=0x"
                                   << std::hex << static_cast<int>(*type) << " id=" << id();
        return false;
    }
    answer_request(message);
    return true;
}

void vemo_live_send_filter::write_header(uint8_t* header, uint32_t sequence, uint32_t timestamp,
                                         uint16_t fec_block) const
{
    media_header{.type = m_short_stream_id ? packet_type::data_short_id : packet_type::data,
                 .sequence = sequence,
                 .timestamp = timestamp,
                 .stream_id = m_stream_id,
                 .fec_block = fec_block}
        .write(header);
}

// Takes over a header that is already written, replaces its stream id with this filter's, and
// returns the sequence number found in it, read as 20 or 16 bits according to `m_high`.
uint32_t vemo_live_send_filter::copy_header(uint8_t* header, const uint8_t* original) const
{
    std::copy_n(original, packet_header_size, header);
    media_header::set_stream_id(header, m_stream_id);
    return m_high ? media_header::sequence_20(header) : media_header::sequence_16(header);
}

void vemo_live_send_filter::stamp_time(uint8_t* header, uint32_t timestamp) const
{
    media_header::set_timestamp(header, timestamp);
}

// Uses the same setter as media packets, so the stream id must lie in the same place in both
// headers.
void vemo_live_send_filter::stamp_fec_packet(uint8_t* header) const
{
    media_header::set_stream_id(header, m_stream_id);
}

// The type tells the receiver how to read bytes 10 and 11, so it follows the stored header and not the
// filter's present setting.
void vemo_live_send_filter::stamp_retransmission(uint8_t* header) const
{
    const bool short_id = has_short_stream_id(packet_type_of(header));
    set_packet_type(header, short_id ? packet_type::resend_short_id : packet_type::resend);
}

}  // namespace vemo
