#pragma once

#include <memory>
#include <mutex>

#include "rate_control/leaky_bucket.h"
#include "vemo.h"

namespace vemo {

class ts_udp_source_2;

/// Puts a leaky bucket in front of a stream's source. The host's thread fills it and the worker drains it.
/// One is made for each session, and shared by the stream and the worker's job. Usable from any thread; its
/// mutex is held while packets go down to the source and the sink.
class stream_shaper : private leaky_bucket_output {
public:
    stream_shaper(const leaky_bucket::options& settings, std::shared_ptr<ts_udp_source_2> source);
    virtual ~stream_shaper() = default;

    /// Copies the data into the queue.
    vemo_result put(byte_view data, int stream_index);
    /// Releases what is due, and returns the number of packets.
    int run_leaky_bucket();
    /// Takes no lock, so the sink may call it.
    void update_leak_rate(std::int64_t bits_per_second) { m_bucket.update_leak_rate(bits_per_second); }
    /// Drops the queue, and refuses data from now on.
    void stop();

private:
    void on_leaky_bucket_output(const shaped_packet& packet) override;

    const std::shared_ptr<ts_udp_source_2> m_source;
    std::mutex m_send_mutex;
    leaky_bucket m_bucket;
    bool m_stopped = false;
};

}  // namespace vemo
