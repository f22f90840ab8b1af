/// The muxer and the packet aggregator of one stream index: frames go in, and datagram payloads come out.
///
/// The stream handle owns it. It has no lock, because one host thread at a time feeds a stream index.
#pragma once

#include <functional>

#include "interface/tavrel_interface/packet_aggregator.h"
#include "ts/mux/muxy.h"
#include "vemo.h"

namespace vemo {

class elementary_stream {
public:
    /// The source indexes of the samples.
    enum source { video = 0, audio = 1, scte35 = 2 };

    struct options {
        vemo_elementary_params sources{};
        std::int32_t max_bitrate = 0;
        std::int32_t buffering_ms = 0;
    };

    /// The exported function that a call is made for.
    struct caller {
        const char* function;
        /// Set for the multiplexed functions.
        std::optional<int> stream_index;
        /// Sends one payload.
        std::function<vemo_result(byte_view)> send;
    };

    /// The error line of a source that the muxer refuses names `function`.
    elementary_stream(const options& settings, const char* function);

    /// Queues the frame and sends what is due. The result is that of the last send, and the first one that is
    /// refused ends the call; its payload is then kept for the next.
    vemo_result send_frame(const sample_ptr& frame, const caller& from);
    /// Sends all that is due, and does not wait for the last payload to fill.
    vemo_result drain(const caller& from);

private:
    struct progress {
        std::size_t packets = 0;
        vemo_result result = VEMO_OK;
    };

    bool push(const sample_ptr& frame, const caller& from);
    void start_muxer(const caller& from);
    progress send_due_packets(const caller& from);
    vemo_result send_unit(const caller& from);

    muxy m_muxer;
    muxy::options m_muxer_options;
    /// The source that carries the PCR. Its first frame starts the muxer.
    source m_clock_source;
    packet_aggregator m_aggregator;
};

}  // namespace vemo
