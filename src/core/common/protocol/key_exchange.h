#pragma once

// The messages that may come before the connect request: the port test and the key exchange.

#include "core/common/protocol/message_header.h"
#include "core/common/protocol/version_info.h"

#include <string>

namespace vemo {

/// V2_PORT_TEST_NEW: asks whether the server can be reached. The answer is a bare `reply_header`.
struct port_test_new_request {
    version_info version = local_version_info();
    std::uint16_t port = 0;  ///< The server port under test.

    bool encode(byte_writer& out) const;
};

/// V2_KEY_EXCHANGE: opens the agreement on the key of the control messages.
struct key_exchange_request {
    byte_list public_key{};
    version_info version = local_version_info();

    bool encode(byte_writer& out) const;
};

struct key_exchange_reply {
    reply_header header{.id = V2_KEY_EXCHANGE};
    byte_list public_key{};
    byte_list encrypted_session_key{};  ///< `derive_key_and_crypt` opens it with the shared secret.
    std::string server_text{};
    version_info version{};

    static key_exchange_reply decode(byte_view message);
};

}  // namespace vemo
