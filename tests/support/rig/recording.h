// What a test receiver has seen. Plain values: a test reads them under the receiver's mutex or as a copy.
#pragma once

#include "support/rig/control_channel.h"
#include "support/rig/messages.h"

#include <array>
#include <deque>

namespace vemo::rig {

/// A datagram exactly as it was on the wire.
struct datagram_record {
    endpoint from;
    time_point time;
    bytes data;

    int type() const { return type_of(data); }
};

/// A media packet that was delivered, in stream order.
struct packet_record {
    std::int64_t sequence = 0;  ///< Counts on where the 16 bits of the wire wrap.
    std::uint32_t timestamp = 0;
    int index = 0;
    std::size_t size = 0;  ///< Of the restored payload.
    bool compressed = false;
    bool encrypted = false;
};

/// What arrived on one path, by kind.
struct traffic_counts {
    std::uint64_t media = 0;  ///< First transmissions.
    std::uint64_t resends = 0;
    std::uint64_t fec = 0;
    std::uint64_t wire_bytes = 0;

    std::uint64_t packets() const { return media + resends + fec; }
};

/// One connection of a bonded link. A link that connects again gets a new record.
struct link_record {
    endpoint from;
    std::string name;
    bool master = false;
    bool ended = false;
    traffic_counts traffic;
};

/// One accepted stream or upload.
struct session_record {
    connect_request request;
    endpoint from;
    std::uint32_t ssrc = 0;
    bool secure = false;  ///< The session runs inside DTLS.
    bool ended = false;
    bool sender_gone = false;  ///< It ended because its sender had been silent for `gone_after`.
    /// What the sender sent after its session had ended, control packets included.
    std::uint64_t datagrams_after_end = 0;
    std::uint64_t bytes_after_end = 0;
    std::optional<std::uint32_t> disconnect_reason;  ///< As the sender gave it.
    bool upload_complete = false;
    std::uint64_t upload_offset = 0;  ///< Where an upload began in its file.

    traffic_counts traffic;
    std::uint64_t delivered = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t requests = 0;  ///< Missing packets asked for, repeats included.
    std::uint64_t resend_recovered = 0;
    std::uint64_t fec_recovered = 0;
    /// First transmissions that came after a report had counted them as dropped, reordered by the path.
    std::uint64_t late_recovered = 0;
    std::uint64_t lost = 0;  ///< Given up after the latency.
    /// Whether the receiver made sure that it had, or counted as lost, every packet that the sender sent:
    /// for an upload, that its last packet came; for a stream, that the sender's last answer, to a report
    /// sent once the stream had gone quiet, showed every number used up to then here or known to be
    /// missing, that every later report that had its time to be answered was, and that no later number
    /// came. Without it a `lost` of 0 says nothing of the packets that may have followed the last one that
    /// came.
    bool tail_checked = false;
    /// The stream's payloads that came encrypted and in the clear, restored or not.
    std::uint64_t encrypted_payloads = 0;
    std::uint64_t clear_payloads = 0;
    /// The cipher that the receiver decrypts this stream's payloads with, such as "aes-128-ctr"; empty when
    /// it has no key for them.
    std::string cipher;
    /// One past the newest media number that came, once one has.
    std::optional<std::int64_t> arrived_end;
    /// One past the newest media number that came or is known to be missing, once one has come: the numbers
    /// before it are stored or counted here, or in doubt.
    std::optional<std::int64_t> known_end;
    std::uint64_t malformed =
        0;  ///< Packets with a wrong stream id, or a payload that could not be restored.
    std::uint64_t parity_right = 0;  ///< FEC packets that were checked against a complete block.
    std::uint64_t parity_wrong = 0;
    /// What the receiver found amiss in the sender's behaviour, in words, each once.
    std::vector<std::string> warnings;

    /// The payload by multiplexed stream index. A plain stream, or an upload from its start offset, is in 0.
    std::array<bytes, 8> payload;
    sha256 digest;  ///< Over all payloads in order.
    std::vector<packet_record> packets;

    std::deque<link_record> links;
    std::vector<added_stream> added_streams;
    std::vector<rtmp_message> rtmp_messages;

    std::uint64_t reports_sent = 0;
    std::uint64_t reports_answered = 0;
    report last_report;
    sender_statistics sender;  ///< From the last answer.
};

struct recording {
    std::vector<datagram_record> datagrams;
    std::vector<control_message> messages;
    std::vector<connect_request> connects;  ///< Accepted or not, without repeats.
    std::deque<session_record> sessions;

    /// The newest session, or an empty record when there is none.
    const session_record& session() const;
    /// The messages with this id, replies and repeats included.
    std::vector<control_message> messages_with(std::uint32_t id) const;
    /// The number of datagrams of a `packet_type`.
    std::size_t count(int type) const;
    /// Whether any datagram showed these bytes in the clear.
    bool wire_contains(byte_view marker) const;
    bool wire_contains(std::string_view marker) const;
};

}  // namespace vemo::rig
