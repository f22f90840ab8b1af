#include "sinks/push/session_keys.h"

#include "core/common/channel/session_key.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/openssl_dh_key_pair.h"

#include <array>

namespace vemo {

session_keys::session_keys() = default;
session_keys::~session_keys() = default;

const byte_list& session_keys::begin_key_exchange()
{
    m_key_exchange_pair = std::make_unique<openssl_dh_key_pair>(dh_group_key_exchange);
    return m_key_exchange_pair->public_key();
}

byte_list session_keys::finish_key_exchange(const key_exchange_reply& reply, const std::string& id)
{
    const auto pair = std::move(m_key_exchange_pair);
    if (!pair || reply.public_key.empty()) return {};
    if (!pair->calculate_shared_key(reply.public_key)) {
        VEMO_LOG(warning, general)
            << "push_sink_2::on_nelt_reply - failed to calculate session key (V2_KEY_EXCHANGE); id=" << id;
        return {};
    }

    constexpr std::array<std::uint8_t, 16> zero_iv{};
    byte_list key = reply.encrypted_session_key;
    if (!key.empty() && derive_key_and_crypt(key, zero_iv, pair->shared_key())) return key;
    VEMO_LOG(warning, general) << "push_sink_2::on_nelt_reply - (V2_KEY_EXCHANGE) id=" << id
                               << " Failed to decrypt key. session key: "
                               << (key.empty() ? "none" : "present");
    return {};
}

void session_keys::abandon_key_exchange()
{
    m_key_exchange_pair.reset();
}

const byte_list& session_keys::connect_public_key()
{
    if (!m_connect_pair) m_connect_pair = std::make_unique<openssl_dh_key_pair>(dh_group_connect);
    return m_connect_pair->public_key();
}

std::optional<byte_list> session_keys::agree_payload_key(byte_view server_public_key)
{
    const auto pair = std::move(m_connect_pair);
    if (!pair || !pair->calculate_shared_key(server_public_key)) return std::nullopt;
    return pair->shared_key();
}

void session_keys::clear()
{
    m_key_exchange_pair.reset();
    m_connect_pair.reset();
}

}  // namespace vemo
