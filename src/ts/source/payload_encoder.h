#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "ts/toolkit/ts_compressor.h"

namespace vemo {

class openssl_aes_encryption;

/// Turns a payload into what a sink expects: compressed where that pays, encrypted in place, and behind the
/// payload header. Nothing is allocated per packet.
///
///     byte 0         bits 0-1 extension bytes, bit 2 sync point, bit 3 compressed, bit 4 encrypted
///     extension      bits 3-5 the tag; bits 0-2 are left for the sink's flow id
///     last 5 bytes   the nonce of an encrypted payload, little-endian
///
/// Owned by the transport-stream source, and used by one thread at a time.
class payload_encoder {
public:
    struct options {
        bool extension_byte = false;
        bool tagged = false;  ///< The extension byte carries the tag.
    };

    explicit payload_encoder(options settings);
    ~payload_encoder();

    void set_compression(bool on, bool short_runs);
    /// False for an unknown cipher, and for a key of the wrong length, which also turns encryption off.
    bool set_encryption(byte_view key, std::string_view cipher);
    bool encrypts() const { return m_cipher != nullptr; }

    /// The room that a payload needs in front of it, for the media header and the payload header.
    std::uint32_t overhead() const;

    /// Replaces the payload by its compressed form behind the same head-room, if there is one. The payload's
    /// buffer is then kept to compress the next one into, so no one else may still be reading it.
    bool compress(buffer_handle& payload);
    /// Encrypts the payload and moves the handle's start back over the new header.
    /// When it fails, the payload may still be clear and must not be sent.
    [[nodiscard]] bool seal(buffer_handle& payload, bool compressed, std::int32_t tag);

private:
    std::uint32_t header_size() const;
    bool encrypt(byte_span payload);

    const options m_options;
    std::optional<ts_compressor> m_compressor;
    buffer_handle m_work_buffer;
    std::unique_ptr<openssl_aes_encryption> m_cipher;
    std::uint64_t m_nonce = 0;
};

}  // namespace vemo
