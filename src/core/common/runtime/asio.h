#pragma once

/// The one place that includes Asio, so that it is configured and precompiled the same way everywhere.

#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio.hpp>

#include "core/common/runtime/clock.h"

namespace vemo {

namespace asio = boost::asio;

using error_code = boost::system::error_code;
using io_context = asio::io_context;
using ip_address = asio::ip::address;
using udp_endpoint = asio::ip::udp::endpoint;
using tcp_endpoint = asio::ip::tcp::endpoint;

/// A replaced clock can jump at any moment, so the event loop must look at it in every poll.
struct timer_wait_traits {
    static clock::duration to_wait_duration(clock::duration remaining)
    {
        return clock::is_replaced() ? clock::duration::zero() : remaining;
    }
};

/// The timer of the whole library. Like every Asio object it is not thread-safe by itself.
using timer = asio::basic_waitable_timer<clock, timer_wait_traits>;

}  // namespace vemo
