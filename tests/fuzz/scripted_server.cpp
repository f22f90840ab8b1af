#include "fuzz/scripted_server.h"

#include "support/rig/control_channel.h"

namespace vemo::fuzz {
namespace {

constexpr std::uint16_t check_field = 0x5A3C;
constexpr std::size_t nonce_size = 5;
/// Where the public key lies in a key-exchange request.
constexpr std::size_t public_key_offset = rig::header_size + 14;

rig::writer header(int type, std::uint16_t kind, std::uint32_t sequence, std::uint16_t stream_id)
{
    return rig::writer().u8(0).u8(type).u16(kind).u32(sequence).u32(stream_id);
}

}  // namespace

std::vector<bool> scripted_server::start(const std::vector<udp_bind_record>& records, bool)
{
    return std::vector<bool>(records.size(), m_finished.exchange(false));
}

void scripted_server::addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                                 const srp_credentials& srp)
{
    m_address = endpoint;
    UDPNetwork::addHandler(endpoint, std::move(handler), srp);
}

bool scripted_server::send(const udp_endpoint&, int, byte_ranges ranges, bool)
{
    bytes datagram;
    for (const byte_view range : ranges) datagram.insert(datagram.end(), range.begin(), range.end());
    require(datagram.size() >= rig::header_size, "every datagram has a header");
    require(datagram.size() <= default_buffer_bytes, "every datagram fits a receiver's buffer");

    m_stream_id = rig::reader(datagram, 8).u16();
    const auto kind = static_cast<rig::message_kind>(rig::reader(datagram, 2).u16());
    if (rig::is_control(rig::type_of(datagram)) && kind == rig::message_kind::request)
        m_last_request = std::move(datagram);
    return !full;
}

void scripted_server::play(input& script)
{
    const step what = script.choice<step>();
    m_route = script.u8();
    switch (what) {
    case step::datagram: return send_packet(script.list());
    case step::packet: {
        rig::writer packet = header(script.u8(), 0, 0, m_stream_id);
        return send_packet(packet.raw(script.list()).data());
    }
    case step::request: {
        const std::uint8_t kind = script.u8();
        // The top bit repeats the number of the last request.
        if (!(kind & 0x80)) ++m_sequence;
        return send_control(kind & 7, m_sequence, script.list());
    }
    case step::reply: return send_reply(script.list());
    case step::agree_key: return agree_key();
    default: return send_report(script);
    }
}

void scripted_server::send_control(std::uint16_t kind, std::uint32_t sequence, byte_view message)
{
    if (!(m_route & encrypted) || !m_cipher)
        return send_packet(
            header(rig::packet_type::control, kind, sequence, m_stream_id).raw(message).data());

    bytes secret = rig::writer().u16(check_field).raw(message).data();
    m_cipher->apply(sequence, secret);
    rig::writer packet = header(rig::packet_type::encrypted_control, kind, sequence, m_stream_id);
    send_packet(packet.number(sequence, nonce_size).raw(secret).data());
}

void scripted_server::send_reply(byte_view message)
{
    send_control(std::uint16_t(rig::message_kind::reply), rig::reader(m_last_request, 4).u32(), message);
}

void scripted_server::agree_key()
{
    const bytes request = std::exchange(m_last_request, {});
    if (rig::reader(request, rig::header_size + 8).u32() != rig::message_id::key_exchange) return;
    const auto agreed =
        rig::agree_key(rig::dh_group::key_exchange, rig::reader(request, public_key_offset).list());
    require(agreed.has_value(), "the sender's public key is valid");

    bytes key = rig::seeded_bytes(16, 1);
    m_cipher.emplace(key);
    rig::packet_cipher(rig::sha256(agreed->secret).value()).apply(0, key);
    m_route = plain;
    m_last_request = request;
    send_reply(rig::make_key_exchange_reply(agreed->public_key, key));
}

void scripted_server::send_report(input& script)
{
    m_report.flow = script.u8();
    m_report.packet_rate = script.u8() * 8u;
    m_report.bitrate = m_report.packet_rate * 1316 * 8;
    m_report.received += m_report.packet_rate;
    m_report.dropped += script.u8();
    m_report.lost += script.u8();
    m_report.jitter_ms = m_report.average_jitter_ms = script.u8();
    m_report.last_good += script.u8();
    m_report.receive_time = static_cast<std::uint64_t>(now_90khz());
    m_report.echoed_time = static_cast<std::uint32_t>(now_90khz() - script.u8() * 900);
    send_control(std::uint16_t(rig::message_kind::request_once), ++m_sequence, m_report.encode());
}

void scripted_server::send_packet(const bytes& packet)
{
    const bytes datagram =
        m_route & wrapped ? header(rig::packet_type::bonded_control, 0, 0, m_stream_id).raw(packet).data()
                          : packet;
    const udp_endpoint peer(asio::ip::address_v4::loopback(), 1);
    handleReceive({.buffer = buffer_handle::copy_of(datagram),
                   .size = datagram.size(),
                   .sender = m_route & from_peer ? peer : m_address});
}

}  // namespace vemo::fuzz
