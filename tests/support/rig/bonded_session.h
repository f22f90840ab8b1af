// A stream that arrives over several links. Each link is a peer with its own channel and its own reports;
// what concerns the whole stream travels in bonded wrappers. Every call is made under the receiver's mutex.
#pragma once

#include "support/rig/stream_session.h"

#include <list>

namespace vemo::rig {

/// The bonded wrapper in which a control packet goes to the sender behind a link.
bytes wrap_control(const peer& link, byte_view packet);

class bonded_session : public stream_session {
public:
    using stream_session::stream_session;

    /// Whether the link belongs to this stream. Slaves may connect before their master, but a second master
    /// starts a new stream.
    bool takes(const connect_request& request) const;
    void join(peer& from, const connect_request& request, time_point now);

    void on_datagram(peer& from, byte_view datagram, time_point now) override;
    void on_message(peer& from, const control_message& message) override;
    void leave(peer& from) override;
    control_channel* wrapped_channel() override { return &m_channel; }
    void send_message(byte_view message, message_kind kind) override;
    void send_report(time_point now) override;
    time_point last_heard() const override;

private:
    struct link {
        peer& path;
        link_record& record;
        flow_meter meter;
    };

    peer* request_path() override;
    /// The reports about the whole stream go in bonded wrappers, numbered by the stream's own channel.
    std::uint32_t last_report_number() const override { return m_channel.last_sequence(); }
    /// The sender adds up its links' counts, and those count the FEC of the whole stream among their packets.
    bool counts_this_path() const override { return false; }
    duration reorder_time() const override { return std::max<duration>(m_options.reorder_time, 30ms); }

    /// The link that was heard last, leaving one out.
    const link* liveliest(const link* except = nullptr) const;
    void send_wrapped(const link* via, byte_view message, message_kind kind);
    void drop_links(const std::function<bool(const link&)>& matches);

    std::list<link> m_links;
    control_channel m_channel;
    std::size_t m_request_turn = 0;
};

}  // namespace vemo::rig
