// Puts control messages into packets and takes them out again: numbering, encryption, and the replies kept
// for requests that come twice. It touches no socket. Used under the receiver's mutex.
#pragma once

#include "support/rig/crypto.h"
#include "support/rig/udp_socket.h"

#include <map>

namespace vemo::rig {

enum class message_kind : std::uint16_t {
    notice = 0,
    request = 1,       ///< The sender repeats it until it is answered.
    request_once = 2,  ///< Reports are of this kind.
    reply = 3,
    reply_once = 4,
};

struct control_message {
    endpoint from;
    time_point time;
    message_kind kind = message_kind::notice;
    std::uint32_t sequence = 0;
    std::uint32_t ssrc = 0;
    std::uint32_t id = 0;
    bool encrypted = false;  ///< It came as a packet of type 0x63.
    bool secure = false;     ///< It came inside DTLS.
    bool wrapped = false;    ///< It came in a bonded wrapper, so it speaks for the whole stream.
    bool repeat = false;     ///< A request that was answered before.
    bytes data;              ///< Decrypted, from the magic number to the end of the datagram.

    bool is_reply() const { return kind == message_kind::reply || kind == message_kind::reply_once; }
    /// The status of a reply.
    std::uint32_t status() const { return reader(data, 12).u32(); }
};

class control_channel {
public:
    /// Starts a new conversation under the key: the replies of the old one are forgotten.
    void set_key(byte_view key);

    /// Gives nothing for a packet that does not decrypt or holds no message.
    std::optional<control_message> open(byte_view packet);
    /// A new request or notice. It is encrypted when the sender's last request was.
    bytes seal(byte_view message, message_kind kind, std::uint32_t ssrc);
    /// The reply to a request, which is also kept for that request's repeats.
    bytes seal_reply(const control_message& request, byte_view message);
    /// The reply for a message that `open` marked as a repeat.
    const bytes& saved_reply(const control_message& request) const
    {
        return m_saved.at(request.sequence).reply;
    }
    void forget_replies() { m_saved.clear(); }

    /// The number of the packet that `seal` made last.
    std::uint32_t last_sequence() const { return m_sequence; }

private:
    struct exchange {
        bytes request;
        bytes reply;
    };

    bytes pack(byte_view message, int kind, std::uint32_t sequence, std::uint32_t ssrc, bool encrypt);

    std::optional<packet_cipher> m_cipher;
    bool m_sender_encrypts = false;
    std::uint32_t m_sequence = 0;
    std::uint64_t m_nonce = std::uint64_t{1} << 39;  // Far from the sender's, which count from 0.
    std::map<std::uint32_t, exchange> m_saved;
};

}  // namespace vemo::rig
