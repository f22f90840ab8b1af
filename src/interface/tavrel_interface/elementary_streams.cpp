/*
 * Fills and empties the slots that hold a handle's streams. prepare() stores the bitrate,
 * buffering and event loop that add() gives to each stream, and it does so without the mutex, so
 * it has to come before add(). The mutex guards only the slots, and callers work on the shared
 * pointer that find() copies out.
 */
#include "interface/tavrel_interface/elementary_streams.h"

#include <algorithm>

#include "core/common/runtime/logger.h"
#include "interface/tavrel_interface/elementary_stream.h"

namespace vemo {

void elementary_streams::prepare(const vemo_stream_config& config, std::shared_ptr<io_context> io)
{
    m_io = std::move(io);
    m_max_bitrate = config.max_bitrate;
    m_buffering_ms = config.buffering;
    if (!config.elementary) return;

    VEMO_LOG(debug, general) << "vemo_prepare_stream ELEMENTARY";
    const vemo_elementary_params sources{.video_codec = config.video_codec,
                                         .audio_codec = config.audio_codec,
                                         .audio_channels = config.audio_channels,
                                         .scte35 = config.scte35};
    add(0, sources, "vemo_prepare_stream");
}

void elementary_streams::add(int index, const vemo_elementary_params& sources, const char* function)
{
    auto stream = std::make_shared<elementary_stream>(
        elementary_stream::options{
            .sources = sources, .max_bitrate = m_max_bitrate, .buffering_ms = m_buffering_ms, .io = m_io},
        function);
    std::lock_guard lock(m_mutex);
    // The swap leaves the replaced stream in the local pointer, which outlives the lock, so a
    // destructor that runs here does so with the mutex free. An index out of range makes at()
    // throw.
    m_streams.at(index).swap(stream);
}

std::shared_ptr<elementary_stream> elementary_streams::find(int index) const
{
    std::lock_guard lock(m_mutex);
    return is_valid_index(index) ? m_streams[index] : nullptr;
}

bool elementary_streams::empty() const
{
    std::lock_guard lock(m_mutex);
    return std::ranges::all_of(m_streams, [](const auto& stream) { return !stream; });
}

void elementary_streams::close()
{
    // find() locks for one slot at a time, so close() runs unlocked. The slots keep their closed
    // streams, and empty() does not change.
    for (int index = 0; index < max_streams; ++index)
        if (const auto stream = find(index)) stream->close();
}

}  // namespace vemo
