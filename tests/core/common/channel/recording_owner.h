#pragma once

#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/nelt_message_handler.h"
#include "support/bytes.h"

#include <functional>
#include <string>
#include <vector>

namespace vemo::test {

using texts = std::vector<std::string>;

inline buffer_handle packet_of(const std::string& hex)
{
    return buffer_handle::copy_of(from_hex(hex));
}

/// A message behind dirty room for the packet header, as a used pool buffer has it.
inline buffer_handle outgoing(const std::string& message_hex)
{
    return packet_of(std::string(2 * packet_header_size, 'f') + message_hex);
}

/// Notes each call of a channel as a line of text, and answers every message with the byte 0xbb.
struct recording_owner final : nelt_message_handler {
    texts calls;
    std::function<void()> during_call = [] {};

    texts take() { return std::exchange(calls, {}); }

    void on_activity(const buffer_handle& packet) override { note("activity " + to_hex(message_of(packet))); }
    buffer_handle on_nelt_message(const buffer_handle& packet) override
    {
        note("message " + to_hex(message_of(packet)));
        return outgoing("bb");
    }
    void on_nelt_reply(const buffer_handle& packet) override { note("reply " + to_hex(message_of(packet))); }
    void on_send_failed(const buffer_handle& request, send_failure reason) override
    {
        note(reason == send_failure::timed_out ? "timed out " + to_hex(message_of(request)) : "send failed");
    }
    void on_dtls_report_status(dtls_report_code status, bool turned_off) override
    {
        note("dtls " + std::to_string(static_cast<int>(status)) + (turned_off ? " turned off" : ""));
    }
    void on_receive_error(int code) override { note("receive error " + std::to_string(code)); }

private:
    void note(std::string call)
    {
        calls.push_back(std::move(call));
        during_call();
    }
};

}  // namespace vemo::test
