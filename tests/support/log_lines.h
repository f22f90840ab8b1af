#pragma once

#include <algorithm>
#include <mutex>
#include <string>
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

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace vemo::test
