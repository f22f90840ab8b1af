#pragma once

#include "reliability/arq/late_data_provider.h"

#include <map>
#include <string>

namespace vemo {

/// The way to the wire for the resends of an upload.
class resend_sender {
public:
    /// False when the packet did not leave and is to be tried again.
    virtual bool send_resend(const buffer_handle& header, const buffer_handle& packet) = 0;

protected:
    ~resend_sender() = default;
};

/// Queues the packets of an upload that the server has asked for, and resends them in order and ahead of new
/// data. A packet is read from the file only when its turn has come.
/// A member of the upload sink; every call is made under the sink mutex.
class file_transfer_retransmission_logic {
public:
    /// Further requests are dropped, so that a server cannot use up the host's memory. It will ask again.
    static constexpr std::size_t max_queued = 0x10000;

    /// `name` goes into the log lines.
    file_transfer_retransmission_logic(resend_sender& owner, std::string name);

    void set_value(std::uint32_t stream_id) { m_stream_id = stream_id; }
    /// The provider is not owned.
    void set_late_data_provider(late_data_provider* provider) { m_provider = provider; }

    /// These answer true when the sequence number has been newly queued. `add` takes a packet that has been
    /// sent before; its `header` is empty when the packet starts with its own.
    bool request(std::uint32_t sequence);
    bool add(const buffer_handle& header, const buffer_handle& packet);

    /// Resends until a packet is refused, which then stays, or cannot be produced, which is then dropped.
    /// True when the queue has been worked off, so that new data may follow.
    bool work(std::uint32_t timestamp, std::uint8_t flow);

private:
    bool enqueue(std::uint32_t sequence, late_data data);
    const late_data& fetch(std::uint32_t sequence);
    void write_header(const late_data& data, std::uint32_t sequence, std::uint32_t timestamp,
                      std::uint8_t flow) const;

    resend_sender& m_owner;
    const std::string m_name;
    late_data_provider* m_provider = nullptr;
    std::uint32_t m_stream_id = 0;
    std::map<std::uint32_t, late_data> m_queue;  ///< A request has no packet here.

    /// The provider's pool may have one buffer to spare and no more, so only one of its packets is held.
    late_data m_fetched;
    std::uint32_t m_fetched_sequence = 0;
};

}  // namespace vemo
