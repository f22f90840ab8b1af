/// One SEI message that a parser has collected. It is moved, never copied, and stays on its parser's thread.
#pragma once

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/live_counter.h"

#include <deque>

namespace vemo {

class sei_message {
public:
    /// `message` holds the type, the size and the payload, and its offset is at the payload.
    sei_message(buffer_handle message, int payload_type);
    sei_message(sei_message&& other) noexcept;
    ~sei_message();

    int payload_type() const { return m_payload_type; }
    /// Without emulation-prevention bytes.
    byte_view payload() const { return m_message.bytes(); }
    const buffer_handle& buffer() const { return m_message; }

private:
    buffer_handle m_message;
    int m_payload_type;
    live_counter<sei_message> m_live{"sei_msg"};
};

using sei_list = std::deque<sei_message>;

}  // namespace vemo
