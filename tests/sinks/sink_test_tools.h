// What the tests of all sinks need: an owner that takes notes, and packets as a source makes them.
#pragma once

#include "sinks/base/data_sink.h"
#include "support/bytes.h"

#include <algorithm>
#include <functional>

namespace vemo::test {

/// Every report calls the sink back, so one that came under the sink mutex would hang the test.
class noting_listener : public sink_event_listener {
public:
    void on_push_sink_ready(const sink_ptr& sink) override { note(ready, sink); }
    void on_push_sink_master_ready(const sink_ptr& sink) override { note(ready, sink); }
    void on_push_sink_port_tested(const sink_ptr& sink) override { note(port_tests, sink); }
    void on_data_sink_fatal_error(const sink_ptr& sink) override { note(failures, sink); }
    void on_sink_packet(const sink_ptr&, const buffer_handle&) override {}

    bool on_resume_request(const sink_ptr& sink) override
    {
        sink->get_ssrc();
        return grants_resume;
    }

    migrate_decision on_migrate_request(const sink_ptr& sink, const migrate_request_msg& request) override
    {
        sink->get_ssrc();
        return decide_migration ? decide_migration(request) : migrate_decision{};
    }

    std::uint64_t on_key_frame(const sink_ptr& sink, const std::string&, std::uint32_t,
                               std::uint64_t pts) override
    {
        sink->get_ssrc();
        key_frames.push_back(pts);
        return 0;
    }

    std::atomic<int> ready = 0;
    std::atomic<int> port_tests = 0;
    std::atomic<int> failures = 0;
    bool grants_resume = false;
    std::function<migrate_decision(const migrate_request_msg&)> decide_migration;
    std::vector<std::uint64_t> key_frames;

private:
    static void note(std::atomic<int>& count, const sink_ptr& sink)
    {
        sink->get_ssrc();
        ++count;
    }
};

inline bytes joined(std::initializer_list<byte_view> parts)
{
    bytes all;
    for (const byte_view part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline bytes bytes_from(byte_view data, std::size_t offset)
{
    return {data.begin() + static_cast<std::ptrdiff_t>(offset), data.end()};
}

/// The source header of a plain packet at which a decoder can start.
inline const bytes sync_header{0x04};

/// A payload behind its source header, with room for the media header and no byte to spare.
inline buffer_handle source_packet(byte_view payload, byte_view header = sync_header)
{
    return buffer_handle::copy_of(joined({header, payload}), 12);
}

}  // namespace vemo::test
