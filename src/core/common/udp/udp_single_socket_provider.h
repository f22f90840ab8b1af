#pragma once

#include "core/common/runtime/live_counter.h"
#include "core/common/udp/udp_socket_provider.h"

namespace vemo {

/// Provides a socket of its own, on a port that no other socket shares.
/// Ownership and threads are those of `UDPSocketProvider`.
class UDPSingleSocketProvider final : public UDPSocketProvider {
public:
    explicit UDPSingleSocketProvider(io_context& io_service);
    ~UDPSingleSocketProvider() override;

    bool Create(const socket_settings& settings) override;
    void release() override;

private:
    live_counter<UDPSingleSocketProvider> m_live;
};

}  // namespace vemo
