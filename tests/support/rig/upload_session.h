// A file upload at the receiver. It gives no packet up, and confirms the file once every byte is here.
// Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/session.h"

namespace vemo::rig {

class upload_session : public session {
public:
    upload_session(const context& setup, const upload_reply& granted);

    void on_datagram(peer& from, byte_view datagram, time_point now) override;
    void tick(time_point now, bool probe_tail) override;

private:
    void deliver(std::int64_t sequence, byte_view packet) override;
    void send_request(std::span<const std::int64_t> sequences) override;

    std::int64_t sequence_of_upload(byte_view packet) const;

    upload_reply m_granted;
    std::optional<std::uint32_t> m_verdict;  ///< The reason to disconnect with, once the last packet is in.
    bool m_saw_short_packet = false;
    time_point m_acknowledged_at;
};

}  // namespace vemo::rig
