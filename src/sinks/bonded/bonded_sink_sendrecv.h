#pragma once

#include "core/common/channel/sendrecv_logic.h"

#include <vector>

namespace vemo {

class push_sink_bonded_link;

/// The control channel of a bonded stream as a whole. It has no socket: each packet leaves on every active
/// link, and the bonded sink feeds it what the links unwrap.
///
/// The bonded sink owns it. Any thread may send, with or without the bonded sink's mutex, but not under that
/// of a link.
class bonded_sink_sendrecv final : public sendrecv_logic {
public:
    using link_list = std::vector<std::shared_ptr<push_sink_bonded_link>>;

    explicit bonded_sink_sendrecv(io_context& io);
    ~bonded_sink_sendrecv() override;

    void set_links(link_list links);

private:
    // These are true when at least one link sent the packet.
    bool send_packet(const buffer_handle& first, const buffer_handle& second,
                     const buffer_handle& third) override;
    bool send_packet(const fragment_list& packet) override;

    link_list links() const;

    mutable std::mutex m_links_mutex;  ///< No call is made under it.
    link_list m_links;
};

}  // namespace vemo
