#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace vemo::test {

/// Collects log lines from any thread. Give collect() and this object to the logger.
class log_lines {
public:
    static void collect(void* self, int /*level*/, const char* text)
    {
        auto& log = *static_cast<log_lines*>(self);
        std::lock_guard lock(log.m_mutex);
        log.m_lines.emplace_back(text);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    std::string text() const
    {
        std::string all;
        for (const std::string& line : lines()) all += line;
        return all;
    }

    /// The number of lines that contain `part`.
    int count(std::string_view part) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::ranges::count_if(
            m_lines, [&](const std::string& line) { return line.find(part) != line.npos; }));
    }

    bool contains(std::string_view part) const { return count(part) > 0; }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

    /// Runs `open`, which opens a stream on this thread and gives a vemo_result, and gives that back. For a
    /// test that wants a quiet log: when the stream opened (VEMO_OK; an asynchronous open gives that before
    /// it knows, and is no open here), the library's two error lines for each local port that it found
    /// taken by another socket, and went past, are passed over,
    ///
    ///     UDPSingleSocketProvider::Create: m_sock.bind(N) - ec = Address already in use
    ///     UDPNetwork::start - socket creation failed; port=N this=0x...
    ///
    /// which this thread logged during the open, the second as its next line. The library picks those ports
    /// from a range that other processes share, and logs each taken one as an error by design. Every other
    /// line stays, a bind that failed for another reason too, and so do these after an open that failed.
    template <std::invocable Open>
    std::invoke_result_t<Open> open_past_taken_ports(Open&& open)
    {
        static_assert(std::is_same_v<std::invoke_result_t<Open>, std::int32_t>, "`open` gives a vemo_result");
        const std::size_t since = [this] {
            std::lock_guard lock(m_mutex);
            return m_lines.size();
        }();
        const std::int32_t result = std::forward<Open>(open)();
        if (result == 0) pass_over_taken_ports(since);
        return result;
    }

private:
    void pass_over_taken_ports(std::size_t since);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace vemo::test
