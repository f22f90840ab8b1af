// What a push session does to a media packet before the common send path, and the streams of a multiplexed
// one.

#include "sinks/push/push_sink_2.h"

#include "core/common/protocol/session_messages.h"
#include "core/common/protocol/source_header.h"
#include "core/common/runtime/logger.h"

#include <algorithm>

namespace vemo {

bool push_sink_2::send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info)
{
    sink_lock lock(m_mutex);
    if (m_state != sink_state::connected) return false;

    const bool stamps_source_header = m_limiter && !m_short_stream_id;
    if (!data || (!stamps_source_header && !m_recrypter.has_any_key()))
        return send_data_locked(lock, data, extra, info);

    const buffer_handle copy = stamps_source_header ? copy_for_flow_id(data) : buffer_handle{};
    const buffer_handle packet = copy ? rekey_for_session(copy, true) : rekey_for_session(data, false);
    return packet && send_data_locked(lock, packet, extra, info);
}

// Without the short stream id the flow id goes into the second byte of the source header. Returns a copy that
// has such a byte, or an empty handle when the packet can be used as it is.
buffer_handle push_sink_2::copy_for_flow_id(const buffer_handle& packet) const
{
    const auto header = source_header::of(packet.bytes());
    if (!header || (header->length != 1 && !m_flag_byte)) return {};

    const std::uint32_t added = header->length == 1 ? 1 : 0;
    auto copy = buffer_handle::allocate(packet.size() + added + nonce_size, packet_header_size);
    copy.set_size(packet.size() + added);
    std::ranges::copy(packet.bytes(), copy.data() + added);
    if (added != 0) {
        copy.data()[0] = header->flags | 1;
        copy.data()[1] = 0;
    }
    return copy;
}

buffer_handle push_sink_2::rekey_for_session(const buffer_handle& packet, bool own_copy)
{
    if (!m_recrypter.has_any_key()) return packet;
    // The packet may neither be changed nor copied, and must not leave under the wrong key.
    if (!own_copy && !m_flag_byte) return {};
    return recrypt_packet(packet, own_copy);
}

bool push_sink_2::set_source_encryption(std::uint64_t source_ssrc, byte_view key)
{
    const sink_lock lock(m_mutex);
    m_source_ssrc = source_ssrc;
    configure_source_encryption(key);
    return true;
}

void push_sink_2::configure_source_encryption(byte_view key)
{
    if (key.empty() || m_recrypter.set_source_key(key)) return;
    VEMO_LOG(warning, general) << "push_sink_2::configure_source_encryption - unexpected key size: "
                               << key.size() * 8 << " bits; decryption setting ignored.";
}

std::optional<int> push_sink_2::add_multiplexed_stream(const std::string& name, const rtmp_info* rtmp)
{
    const sink_lock lock(m_mutex);
    const int index = static_cast<int>(m_stream_names.size());
    const int limit = m_settings.max_streams > 0 ? std::min(m_settings.max_streams, max_multiplexed_streams)
                                                 : max_multiplexed_streams;
    if (!m_settings.multiplexed || !m_send_recv) return std::nullopt;
    if (index >= limit) {
        VEMO_LOG(error, general) << "push_sink_2::add_multiplexed_stream - no more streams. max_streams="
                                 << limit << " this=" << this;
        return std::nullopt;
    }

    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(warning, general) << "push_sink_2::add_multiplexed_stream - NO BUFFERS!! this=" << this;
        return std::nullopt;
    }
    const add_multiplexed_stream_msg message{name, static_cast<std::uint32_t>(index), rtmp != nullptr};
    if (!(rtmp ? write_message(packet, message, *rtmp) : write_message(packet, message))) {
        VEMO_LOG(error, general)
            << "push_sink_2::add_multiplexed_stream - texts too long for a control packet. this=" << this;
        return std::nullopt;
    }

    m_stream_names.push_back(name);
    send_control(std::move(packet), control_kind::request);
    return index;
}

}  // namespace vemo
