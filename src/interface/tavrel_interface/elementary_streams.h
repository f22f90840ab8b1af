/// The elementary streams of a stream handle, by stream index. Owned by the handle; usable from any thread,
/// so that a stream can be added while others are being fed. Its mutex is never held during a call out.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "core/common/runtime/asio.h"
#include "vemo.h"

namespace vemo {

class elementary_stream;

class elementary_streams {
public:
    /// A media packet has three bits for its stream's index.
    static constexpr int max_streams = 8;

    static bool is_valid_index(int index) { return index >= 0 && index < max_streams; }

    /// Keeps what all streams have in common, and makes stream 0 if the configuration is an elementary one.
    /// The streams' timers run on `io`.
    void prepare(const vemo_stream_config& config, std::shared_ptr<io_context> io);
    /// Makes the stream of a valid index, in place of any that is there. Error lines name `function`.
    void add(int index, const vemo_elementary_params& sources, const char* function);

    /// Null when there is none.
    std::shared_ptr<elementary_stream> find(int index) const;
    bool empty() const;
    /// Sends what each stream holds, and stops their timers. No stream sends after it.
    void close();

private:
    std::int32_t m_max_bitrate = 0;
    std::int32_t m_buffering_ms = 0;
    std::shared_ptr<io_context> m_io;

    mutable std::mutex m_mutex;
    std::array<std::shared_ptr<elementary_stream>, max_streams> m_streams;
};

}  // namespace vemo
