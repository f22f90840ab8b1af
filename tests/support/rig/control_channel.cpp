/*
 * Turns control messages into packets and back. `open` parses the header, decrypts when the packet
 * type asks for it, and flags requests that were already answered, while `seal` and `seal_reply`
 * both build their packets through `pack`. Encryption follows the peer: a new request sets the
 * form of later `seal` output, and a reply copies the form of its own request.
 */
#include "support/rig/control_channel.h"

#include "support/rig/messages.h"

namespace vemo::rig {

namespace {

constexpr std::uint16_t check_field = 0x5a3c;
constexpr std::size_t nonce_size = 5;
constexpr std::size_t most_saved_replies = 4096;

}  // namespace

void control_channel::set_key(byte_view key)
{
    m_cipher.emplace(key);
    m_sender_encrypts = false;
    forget_replies();
}

std::optional<control_message> control_channel::open(byte_view packet)
{
    control_message message;
    reader in(packet, 2);
    message.kind = static_cast<message_kind>(in.u16());
    message.sequence = in.u32();
    message.ssrc = in.u32();
    message.encrypted = type_of(packet) == packet_type::encrypted_control;
    const std::uint64_t nonce = message.encrypted ? in.number(nonce_size) : 0;
    message.data.assign(in.rest().begin(), in.rest().end());
    if (message.encrypted) {
        // Without a key, or with too few bytes for the check field, there is nothing to decrypt.
        if (!m_cipher || message.data.size() < sizeof check_field) return std::nullopt;
        m_cipher->apply(nonce, message.data);
        if (reader(message.data).u16() != check_field) return std::nullopt;
        message.data.erase(message.data.begin(), message.data.begin() + sizeof check_field);
    }

    reader header(message.data);
    const std::uint32_t magic = header.u32();
    const std::uint32_t size = header.u32();
    message.id = header.u32();
    if (!header.ok() || magic != message_magic || size > message.data.size()) return std::nullopt;

    if (message.kind == message_kind::request) {
        const auto saved = m_saved.find(message.sequence);
        // The bytes are compared as well as the number, so a sequence number that returns with
        // other contents counts as a new request.
        message.repeat = saved != m_saved.end() && saved->second.request == message.data;
        if (!message.repeat) m_sender_encrypts = message.encrypted;
    }
    return message;
}

bytes control_channel::seal(byte_view message, message_kind kind, std::uint32_t ssrc)
{
    // `m_sender_encrypts` becomes true only after `open` has decrypted a request, so `pack` finds
    // a cipher here.
    return pack(message, static_cast<int>(kind), ++m_sequence, ssrc, m_sender_encrypts);
}

bytes control_channel::seal_reply(const control_message& request, byte_view message)
{
    // Replies sit two above their requests: 1 gives 3, and 2 gives 4.
    const int kind = static_cast<int>(request.kind) + 2;
    bytes reply = pack(message, kind, request.sequence, request.ssrc, request.encrypted);
    // The map is ordered by sequence number, so a full one gives up its lowest number.
    if (m_saved.size() >= most_saved_replies) m_saved.erase(m_saved.begin());
    m_saved[request.sequence] = {.request = request.data, .reply = reply};
    return reply;
}

bytes control_channel::pack(byte_view message, int kind, std::uint32_t sequence, std::uint32_t ssrc,
                            bool encrypt)
{
    writer out;
    out.u8(0).u8(encrypt ? packet_type::encrypted_control : packet_type::control);
    out.u16(kind).u32(sequence).u32(ssrc);
    if (!encrypt) return out.raw(message).data();

    bytes secret = writer().u16(check_field).raw(message).data();
    m_cipher->apply(++m_nonce, secret);
    return out.number(m_nonce, nonce_size).raw(secret).data();
}

}  // namespace vemo::rig
