#include "support/log_lines.h"

#include <unistd.h>

#include <optional>
#include <regex>

namespace vemo::test {

namespace {

/// What one line of the library's log says, and on which thread and at what level. The first line after each
/// change of the log's destination carries the library's version in front, which goes with it.
struct line_parts {
    std::string thread;
    std::string level;
    std::string text;
};

std::optional<line_parts> parts_of(const std::string& line)
{
    static const std::regex shape(R"(^(?:Vemo ver\. [^\n]*\n)?\[(\d+)\] \[[^\]]*\]\[(\w)\] ([\s\S]*)\n$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, shape)) return std::nullopt;
    return line_parts{parts[1], parts[2], parts[3]};
}

/// The port of a bind that found it taken, for an error line that says so.
std::optional<std::string> taken_port(const line_parts& line)
{
    static const std::regex shape(
        R"(^UDPSingleSocketProvider::Create: m_sock\.bind\((\d+)\) - ec = Address already in use$)");
    std::smatch parts;
    if (line.level != "E" || !std::regex_match(line.text, parts, shape)) return std::nullopt;
    return parts[1];
}

bool tells_start_failed_on(const line_parts& line, const std::string& port)
{
    static const std::regex shape(
        R"(^UDPNetwork::start - socket creation failed; port=(\d+) this=0x[0-9a-f]+$)");
    std::smatch parts;
    return line.level == "E" && std::regex_match(line.text, parts, shape) && parts[1] == port;
}

}  // namespace

void log_lines::pass_over_taken_ports(std::size_t since)
{
    const std::string opener = std::to_string(gettid());
    std::lock_guard lock(m_mutex);
    std::vector<std::optional<line_parts>> parsed;
    for (std::size_t index = since; index < m_lines.size(); ++index)
        parsed.push_back(parts_of(m_lines[index]));

    std::vector<bool> passed(parsed.size(), false);
    for (std::size_t first = 0; first < parsed.size(); ++first) {
        if (!parsed[first] || parsed[first]->thread != opener) continue;
        const auto port = taken_port(*parsed[first]);
        if (!port) continue;
        // The network's line must be the next one of the same thread. A line of unknown shape ends the
        // search.
        for (std::size_t next = first + 1; next < parsed.size(); ++next) {
            if (parsed[next] && parsed[next]->thread != opener) continue;
            if (parsed[next] && tells_start_failed_on(*parsed[next], *port))
                passed[first] = passed[next] = true;
            break;
        }
    }

    std::vector<std::string> kept(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(since));
    for (std::size_t index = 0; index < parsed.size(); ++index)
        if (!passed[index]) kept.push_back(std::move(m_lines[since + index]));
    m_lines = std::move(kept);
}

}  // namespace vemo::test
