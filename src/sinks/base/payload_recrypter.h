#pragma once

#include "core/common/runtime/buffer_handle.h"

#include <memory>

namespace vemo {

class openssl_aes_encryption;

/// Changes the key of media packets: it takes the source's encryption off and puts the session's on.
/// A member of the network sink; every call is made under the sink mutex.
class payload_recrypter {
public:
    payload_recrypter();
    ~payload_recrypter();

    /// The key's length, 16, 24 or 32 bytes, selects the AES cipher. Any other is refused and changes
    /// nothing.
    bool set_source_key(byte_view key);
    bool set_stream_key(byte_view key);
    void clear_stream_key();

    bool has_source_key() const { return m_source_cipher != nullptr; }
    bool has_any_key() const { return m_source_cipher || m_stream_cipher; }

    /// Returns the packet under the stream key, or in the clear when there is none. It is changed where it
    /// lies only with `in_place`, and only if it has the room. Empty when the packet is malformed or cannot
    /// be decrypted or encrypted.
    buffer_handle recrypt(const buffer_handle& packet, bool in_place);

private:
    std::unique_ptr<openssl_aes_encryption> m_source_cipher;
    std::unique_ptr<openssl_aes_encryption> m_stream_cipher;
    std::uint64_t m_packet_nonce = 0;
};

}  // namespace vemo
