/*
 * Formats log lines and writes them to one destination: a callback, a file, a stream, or else
 * syslog and standard output. A log_line collects its text without the logger's mutex, and its
 * destructor hands the finished line to commit(), which writes it under that mutex. Changing the
 * destination makes the version banner due again. A file that has outgrown its limit is replaced
 * after the line that took it there.
 */
#include "core/common/runtime/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <iomanip>

#include "core/common/runtime/immortal.h"
#include "core/common/runtime/scope_exit.h"
#include "core/common/runtime/version.h"

namespace vemo {
namespace {

constexpr std::uint32_t max_lines_between_flushes = 10000;
constexpr long bytes_per_mib = 1024 * 1024;

/// Set while this thread is inside a destination. A callback that calls back into the library would
/// otherwise wait for ever on the mutex that it already holds.
thread_local bool t_committing = false;

const char* tag_of(log_level level)
{
    switch (level) {
    case log_level::debug: return "[D] ";
    case log_level::info: return "[I] ";
    case log_level::warning: return "[W] ";
    case log_level::error: return "[E] ";
    case log_level::fatal: return "[F] ";
    case log_level::notice: return "[N] ";
    }
    return "[?] ";
}

std::tm local_time(std::time_t seconds)
{
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

void write_time_stamp(std::ostream& out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::tm local = local_time(now.tv_sec);
    // Month and day are not padded, so 7 March appears as 3-7.
    out << '[' << local.tm_year + 1900 << '-' << local.tm_mon + 1 << '-' << local.tm_mday << ' '
        << std::put_time(&local, "%H:%M:%S");
    // Zero-padded to keep its value: 42 us is written as .000042. The fill character stays set on
    // a stream, so it is put back for the message that follows.
    if (const long microseconds = now.tv_nsec / 1000; microseconds != 0)
        out << '.' << std::setfill('0') << std::setw(6) << microseconds << std::setfill(' ');
    out << ']';
}

std::string new_file_name(const logger::file_options& options)
{
    const std::tm local = local_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S.log", &local);
    return options.directory + "/" + options.prefix + "_" + stamp;
}

}  // namespace

logger& logger::instance()
{
    static immortal<logger> instance;
    return *instance;
}

logger::~logger()
{
    drop_destination();
    if (m_syslog_open) closelog();
}

void logger::configure(std::int32_t threshold, log_callback callback, void* user)
{
    // A null callback leaves the thresholds as they are, along with the destination.
    if (!set_callback(callback, user)) return;
    for (auto& level : log_levels) level.value = threshold;
}

bool logger::set_callback(log_callback callback, void* user)
{
    if (!callback) return false;
    std::lock_guard lock(m_mutex);
    drop_destination();
    m_callback = callback;
    m_user = user;
    return true;
}

bool logger::open_file(const file_options& options)
{
    std::lock_guard lock(m_mutex);
    // Opened before the old destination is dropped, so a failure leaves logging as it was. Append
    // mode keeps the earlier lines when two files get the same name within a second.
    std::FILE* file = std::fopen(new_file_name(options).c_str(), "ae");
    if (!file) return false;
    drop_destination();
    m_file = file;
    m_file_options = options;
    return true;
}

void logger::set_stream(std::ostream* stream)
{
    std::lock_guard lock(m_mutex);
    drop_destination();
    m_stream = stream;
}

// Closes the file, which the logger owns, but only forgets a stream or callback. Callers other
// than the destructor hold m_mutex.
void logger::drop_destination()
{
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_stream = nullptr;
    m_callback = nullptr;
    m_user = nullptr;
    m_banner_due = true;
}

void logger::commit(log_level level, log_category category, const std::string& text)
{
    if (t_committing) return;
    t_committing = true;
    scope_exit done([] { t_committing = false; });

    std::unique_lock lock(m_mutex);
    if (m_callback) {
        m_callback(m_user, static_cast<int>(level), text.c_str());
    } else if (m_file) {
        if (!write_to_file(level, category, text)) return;
        // Copied because m_file_options may change once the lock is released. on_rotate still runs
        // under the lock, so it must not change the destination, and lines it logs on this thread
        // are dropped.
        const file_options options = m_file_options;
        if (options.on_rotate) options.on_rotate();
        // open_file() takes the same mutex, so holding it here would block for ever.
        lock.unlock();
        open_file(options);
    } else if (m_stream) {
        *m_stream << text;
    } else {
        write_to_system(text);
    }
}

bool logger::write_to_file(log_level level, log_category category, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), m_file);
    // Other lines stay in the stdio buffer until the 10,000th since the last flush. The counter
    // advances only when the first two tests fail.
    if (level > log_level::warning || log_threshold_of(category) == 0 ||
        ++m_lines_since_flush >= max_lines_between_flushes || level == log_level::notice) {
        std::fflush(m_file);
        m_lines_since_flush = 0;
    }
    // The position includes buffered bytes and whatever an appended file already held. With
    // max_mib at 10, the first line to end beyond 10'485'760 bytes is the last one.
    return std::ftell(m_file) > m_file_options.max_mib * bytes_per_mib;
}

void logger::write_to_system(const std::string& text)
{
    // Opened this late because openlog() also changes the host's own syslog settings.
    if (!m_syslog_open) openlog("Vemo", LOG_PID, LOG_DAEMON);
    m_syslog_open = true;
    // Passed as an argument, because a percent sign in the text would otherwise be read as a
    // format.
    syslog(LOG_NOTICE, "%s", text.c_str());
    std::fputs(text.c_str(), stdout);
}

log_line::log_line(log_level level, log_category category) : m_level(level), m_category(category)
{
    // The host's global locale could otherwise group digits and print 1500 as 1,500.
    m_text.imbue(std::locale::classic());
    if (logger::instance().take_banner()) m_text << "Vemo ver. " << version_string() << '\n';
    m_text << '[' << gettid() << "] ";
    write_time_stamp(m_text);
    m_text << tag_of(level);
}

log_line::~log_line()
{
    // An exception that left the destructor would end the process.
    try {
        m_text << '\n';
        logger::instance().commit(m_level, m_category, std::move(m_text).str());
    } catch (...) {
        // There is nowhere left to report a failure to log.
    }
}

}  // namespace vemo
