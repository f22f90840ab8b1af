#pragma once

#include "core/common/runtime/buffer_handle.h"

#include <cstdint>
#include <string>

namespace vemo {

/// A packet of a bonded stream on its way to the links. A value.
struct bonded_packet {
    buffer_handle header{};  ///< Empty for a FEC packet, whose payload starts with its header.
    buffer_handle payload{};
    buffer_handle extra{};  ///< Empty, or the payload neither compressed nor encrypted.
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;

    bool is_fec() const { return !header; }
};

enum class offer_kind {
    first,      ///< Send the packet if the limiter has room for it.
    follow_up,  ///< Another link has sent it; only keep it for resending.
    forced,     ///< No link had room; send it all the same.
};

/// A connected link as the packet distributor sees it. Calls come under the bonded sink's mutex.
class distribution_link {
public:
    /// True when the packet went out. A link keeps every media packet for resending, sent or not.
    virtual bool offer_packet(const bonded_packet& packet, offer_kind kind) = 0;

    virtual bool is_backup() const = 0;
    /// In bits/s.
    virtual std::uint64_t bitrate_limit() const = 0;
    virtual const std::string& link_id() const = 0;

protected:
    ~distribution_link() = default;
};

}  // namespace vemo
