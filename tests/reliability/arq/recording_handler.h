#pragma once

#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/send_filter_handler.h"
#include "core/common/runtime/fragment_list.h"
#include "support/bytes.h"

namespace vemo::test {

/// Stands where the sink would, and keeps every datagram that a filter hands to it.
class recording_handler final : public send_filter_handler {
public:
    struct datagram {
        bytes data;
        bool resend;
        send_options options;
        size_t parts;  ///< The buffers that it came in.

        packet_type type() const { return packet_type_of(data.data()); }
        uint16_t sequence() const { return load_le<uint16_t>(&data[2]); }
        std::string header_hex() const { return to_hex(byte_view(data).first(packet_header_size)); }
    };

    send_result send_qos_packet(const buffer_handle& header, const buffer_handle& payload, bool resend,
                                const send_options& options) override
    {
        fragment_list packet;
        if (header) packet.append(header);
        packet.append(payload);
        return send_qos_packet(packet, resend, options);
    }

    send_result send_qos_packet(const fragment_list& packet, bool resend,
                                const send_options& options) override
    {
        if (flow_stamp && !is_fec_packet(packet_type_of(packet.front().data())))
            packet.locate(flow_stamp->offset)[0] = flow_stamp->value;

        datagram& copy = sent.emplace_back(datagram{bytes(packet.total()), resend, options, packet.count()});
        packet.copy_out(copy.data.data(), 0, packet.total());
        return result;
    }

    void update_last_good(uint32_t sequence) override { last_good.push_back(sequence); }

    /// A byte that is written into every media packet in place, as a sink writes its flow id.
    struct stamp {
        size_t offset;
        uint8_t value;
    };

    std::optional<stamp> flow_stamp;
    send_result result = send_result::sent;
    std::vector<datagram> sent;
    std::vector<uint32_t> last_good;
};

/// A retransmission request with entries of type `Sequence`, and any further entries that it does not count.
template <class Sequence>
buffer_handle request_for(std::vector<Sequence> sequences, std::vector<Sequence> trailer = {})
{
    bytes request = from_hex("0058 0000 00000000 00000000 0000 0000");
    store_le(&request[12], static_cast<uint16_t>(sequences.size()));
    sequences.insert(sequences.end(), trailer.begin(), trailer.end());
    for (const Sequence sequence : sequences) {
        request.resize(request.size() + sizeof sequence);
        store_le(&request[request.size() - sizeof sequence], sequence);
    }
    return buffer_handle::copy_of(request);
}

}  // namespace vemo::test
