// How a test receiver behaves. The defaults make a well-behaved server that accepts everything.
#pragma once

#include "support/rig/crypto.h"
#include "support/rig/dtls.h"
#include "support/rig/messages.h"
#include "support/rig/udp_socket.h"

#include <set>

namespace vemo::rig {

enum class keep {
    everything,  ///< Every datagram, message and payload. FEC parity is checked too.
    digest,      ///< Counters and a SHA-256 of the payload, in flat memory.
    counts,      ///< Counters alone.
};

/// The functions here run on the receiver's thread under its mutex, so they must not call the receiver.
struct receiver_options {
    // These four are read once, by the constructor.
    endpoint local{};
    /// Listen on ::1 too, on the same port as on 127.0.0.1, which `local` must then be. A machine without an
    /// IPv6 loopback address gets 127.0.0.1 alone.
    bool ipv6_too = false;
    keep keeps = keep::everything;
    std::optional<dtls_identity> dtls{};  ///< With an identity, plain datagrams are recorded but ignored.

    /// The configured payload key. A key agreed in the connect request takes its place.
    bytes payload_key{};
    cipher_family payload_cipher = cipher_family::aes_ctr;

    /// Receive and record as usual, but send nothing at all.
    bool silent = false;
    /// Requests with these ids are recorded and otherwise ignored.
    std::set<std::uint32_t> ignored_requests{};
    reply_status key_exchange_status = reply_status::ok;
    /// Edits the accepting reply before it is sent: to refuse, redirect, change FEC, resume an upload.
    std::function<void(const connect_request&, connect_reply&)> on_connect{};

    /// A session whose sender has sent nothing for this long ends, as one whose sender is gone without a
    /// word: killed, or cut off. Zero keeps it for as long as the receiver runs. A sender that is heard
    /// again afterwards is told that its session has ended, as one that timed out.
    duration gone_after = 0s;
    /// Zero turns the periodic reports off; `receiver::send_report` still sends one.
    duration report_interval = 1s;
    /// Edits each report before it is sent.
    std::function<void(report&)> on_report{};

    bool request_resends = true;
    /// On a busy machine the latency can pass while no thread runs. A packet still gets this many tries.
    int least_requests = 24;
    /// Bonding: ask for resends only on the link with this source address, and not on each in turn.
    std::string request_via{};
    /// How long a gap may stand before it counts as a loss. Bonded streams wait at least 30 ms.
    duration reorder_time = 2ms;
    /// No later packet reveals the loss of a stream's last ones. The sender's answers to the reports do
    /// where its count tells, and a stream that pauses sends a report to have one taken, whatever this says.
    /// Where FEC, bonding or an unseen start spoil the count, the receiver can ask instead for the next few
    /// packets, a few times in each pause and none beyond what the count allows; the sender logs a warning
    /// for each one that it never sent, so the receiver does that only once the path has been seen to lose
    /// packets, or from the start with this set.
    /// `receiver::wait_for_bytes` sets it by itself while it waits.
    bool probe_tail = false;
    /// Likewise the loss of the first ones shows only if the start is known. By default a stream is taken to
    /// start at 0 if it is seen to start near there, unless it may continue an earlier session of the same
    /// stream from the same host, as a stream that the library opens again does.
    std::optional<std::uint16_t> first_sequence{};

    /// Be a peer-to-peer target: take media that come with no connect request, and report under this ssrc.
    std::optional<std::uint32_t> p2p_ssrc{};
    /// Whether to tell the sender of a complete upload so. Without it the upload never succeeds.
    bool confirm_upload = true;
    /// Keep what each upload leaves, by its remote path and size, as a server that stores files: the next
    /// upload of that file ends the last one, and is offered to go on from where it stopped, or told that the
    /// file is whole. `on_connect` sees the reply after that.
    bool resume_uploads = false;

    /// Sees each payload in order, decrypted and decompressed, with its multiplexed stream index.
    std::function<void(int index, byte_view payload)> on_payload{};
};

}  // namespace vemo::rig
