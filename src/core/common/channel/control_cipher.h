#pragma once

#include "core/common/protocol/record.h"
#include "core/common/runtime/buffer_handle.h"

#include <memory>
#include <mutex>

namespace vemo {

class openssl_aes_encryption;

/// Encrypts and decrypts the control packets of one channel, which owns it. Any thread may call; its mutex is
/// held only around the cipher.
///
/// An encrypted packet is the packet header, a 40-bit nonce, and then under AES-CTR the check field and the
/// message.
class control_cipher {
public:
    control_cipher();
    ~control_cipher();

    /// 16, 24 or 32 bytes choose the cipher, an empty key removes it, and any other length changes nothing.
    void set_key(byte_view key);

    /// The wire form of a plain control packet: an encrypted copy, or without a key the packet itself. Empty
    /// when encryption fails.
    buffer_handle seal(const buffer_handle& packet);

    /// Decrypts an encrypted packet in place and returns its header and message. Empty when there is no key,
    /// or the packet is too short or was made with another key.
    buffer_handle open(buffer_handle packet);

private:
    std::mutex m_mutex;
    std::unique_ptr<openssl_aes_encryption> m_cipher;
};

}  // namespace vemo
