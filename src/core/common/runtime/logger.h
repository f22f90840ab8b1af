#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

/// Writes one line: `VEMO_LOG(info, general) << "class::method - text id=" << id;`
/// When the line is switched off this costs one comparison, and nothing after it is evaluated.
#define VEMO_LOG(level, category) VEMO_LOG_AT(::vemo::log_level::level, category)

/// VEMO_LOG with a level that is chosen at run time.
#define VEMO_LOG_AT(level, category)                                                                         \
    !::vemo::log_enabled(level, ::vemo::log_category::category)                                              \
        ? void()                                                                                             \
        : ::vemo::log_line::end{} & ::vemo::log_line(level, ::vemo::log_category::category).stream()

namespace vemo {

enum class log_level : std::int32_t { notice = -2, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

enum class log_category { general = 0, data_path = 1, fec = 4, muxer = 6, pcr = 7 };

constexpr std::size_t log_category_count = 17;

/// Thresholds are compared as unsigned numbers, which puts this one above every level.
constexpr std::int32_t log_off = -1;

struct log_threshold {
    std::atomic<std::int32_t> value{log_off};
};

inline constinit std::array<log_threshold, log_category_count> log_levels{};

inline std::int32_t log_threshold_of(log_category category) noexcept
{
    return log_levels[static_cast<std::size_t>(category)].value.load(std::memory_order_relaxed);
}

inline bool log_enabled(log_level level, log_category category) noexcept
{
    return static_cast<std::uint32_t>(log_threshold_of(category)) <= static_cast<std::uint32_t>(level);
}

/// Receives each finished line, newline included, under the logger's mutex.
using log_callback = void (*)(void* user, int level, const char* text);

/// The process-wide destination of log lines: the host's callback, else a rotating file, else a stream,
/// else syslog together with standard output. Usable from any thread, also while the process exits.
/// Nothing of the library is locked under its mutex.
class logger {
public:
    struct file_options {
        std::string directory;
        std::string prefix;
        std::uint32_t max_mib = 1024;
        std::function<void()> on_rotate;
    };

    static logger& instance();

    logger() = default;
    ~logger();

    /// Installs the callback and sets every category's threshold. A null callback changes nothing.
    void configure(std::int32_t threshold, log_callback callback, void* user);
    bool set_callback(log_callback callback, void* user);
    /// Makes a new time-stamped file the destination. On failure the old destination stays.
    bool open_file(const file_options& options);
    /// Makes `stream` the destination; null goes back to syslog and standard output.
    void set_stream(std::ostream* stream);

    /// True for the first line after each change of destination, which carries the version banner.
    bool take_banner() noexcept { return m_banner_due.exchange(false); }
    void commit(log_level level, log_category category, const std::string& text);

private:
    void drop_destination();
    /// Returns true when the file has outgrown its limit.
    bool write_to_file(log_level level, log_category category, const std::string& text);
    void write_to_system(const std::string& text);

    std::mutex m_mutex;
    std::atomic<bool> m_banner_due{true};
    log_callback m_callback = nullptr;
    void* m_user = nullptr;
    std::ostream* m_stream = nullptr;
    std::FILE* m_file = nullptr;
    file_options m_file_options;
    std::uint32_t m_lines_since_flush = 0;
    bool m_syslog_open = false;
};

/// One line being built on the caller's stack; its destructor commits it. Made by VEMO_LOG.
class log_line {
public:
    /// Turns the chain of insertions into a void expression, so that VEMO_LOG is safe under an `if`.
    struct end {
        void operator&(std::ostream&) const {}
    };

    [[gnu::cold]] log_line(log_level level, log_category category);
    [[gnu::cold]] ~log_line();

    std::ostream& stream() { return m_text; }

private:
    log_level m_level;
    log_category m_category;
    std::ostringstream m_text;
};

}  // namespace vemo
