#pragma once

#include "core/common/udp/udp_socket_provider.h"

#include <optional>

namespace vemo {

/// Provides one socket to everyone in the process who asks for the same local endpoint; the last to release
/// it closes it. Each provider has a descriptor of its own for that socket, so their event loops and
/// lifetimes stay independent. Ownership and threads are those of `UDPSocketProvider`.
class UDPSharedSocketProvider final : public UDPSocketProvider {
public:
    explicit UDPSharedSocketProvider(io_context& io_service) : UDPSocketProvider(io_service) {}
    ~UDPSharedSocketProvider() override;

    bool Create(const socket_settings& settings) override;
    void release() override;

private:
    bool take_share(const udp_endpoint& bound);
    void give_share_back();

    std::optional<udp_endpoint> m_share;  // The registry entry that counts this provider.
};

}  // namespace vemo
