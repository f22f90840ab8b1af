#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vemo::test {

/// A shell command running in the background, such as ffmpeg or openssl. Its standard input stays open
/// until wait(). It is killed, with its children, when this object or the test program goes.
class process {
public:
    explicit process(const std::string& command);
    process(const process&) = delete;
    ~process();

    void write_input(std::string_view text);
    /// All that it has written so far, standard error included.
    std::string output() const;
    /// Closes its input and waits for it. Returns the exit status, or -1 when a signal ended it.
    int wait();
    /// Asks it to end, with SIGTERM, and waits for it.
    void terminate();
    /// Sends it a signal, such as SIGINT, and does not wait.
    void signal(int number);
    /// Stops it where it stands, with SIGSTOP, until it is destroyed.
    void freeze();

private:
    temp_dir m_directory;
    pid_t m_pid = 0;
    int m_input = -1;
};

/// Runs a shell command to its end and returns its output. Throws, with the output, when it fails.
std::string run(const std::string& command);

/// Waits for the port that vemo_test_server names in its first line. Throws when it names none.
std::uint16_t announced_port(const process& server);

/// The figures of each "session ..." line of vemo_test_server's summary, in order: `lost` and the like.
std::vector<std::map<std::string, std::string>> session_lines(const std::string& output);

/// What the output of a judge that was told which port to bind says so far.
enum class binding { not_yet, bound, port_taken, failed };

/// Starts `command(port)` in `judge`, on a free loopback port of `type` (SOCK_STREAM or SOCK_DGRAM), and
/// returns the port once `state` finds the judge bound. The port is free when chosen, but may be taken before
/// the judge binds it: then it is started again on another, up to five times. Throws, with the output, when
/// the judge fails or says nothing in time.
std::uint16_t start_on_free_port(std::optional<process>& judge, int type,
                                 const std::function<std::string(std::uint16_t port)>& command,
                                 const std::function<binding(const std::string& output)>& state);

}  // namespace vemo::test
