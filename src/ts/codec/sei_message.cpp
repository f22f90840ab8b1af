/*
 * Logs the construction, move and destruction of SEI messages together with a count from m_live.
 */
#include "ts/codec/sei_message.h"

#include "core/common/runtime/logger.h"

namespace vemo {

sei_message::sei_message(buffer_handle message, int payload_type)
    : m_message(std::move(message)), m_payload_type(payload_type)
{
    VEMO_LOG(debug, muxer) << "sei_message::sei_message - this=" << this << " objects=" << m_live.count();
}

// m_live is not taken from `other`: its default initializer gives the new object a counter of its
// own.
sei_message::sei_message(sei_message&& other) noexcept
    : m_message(std::move(other.m_message)), m_payload_type(other.m_payload_type)
{
    VEMO_LOG(debug, muxer) << "sei_message::sei_message move - this=" << this
                           << " objects=" << m_live.count();
}

sei_message::~sei_message()
{
    VEMO_LOG(debug, muxer) << "sei_message::~sei_message - this=" << this << " objects=" << m_live.others();
}

}  // namespace vemo
