/*
 * Runs the receiver as a child process and takes its figures from what it printed. The constructor
 * needs the announced port; total ends the child before it reads the output.
 */
#include "test_server.h"

#include <sys/resource.h>

#include <cstdlib>
#include <sstream>

namespace vemo::bench {

namespace {

std::string program()
{
    const char* chosen = std::getenv("VEMO_TEST_SERVER");
    return chosen && *chosen ? chosen : VEMO_TEST_SERVER;
}

/// The processor time of the children that have ended and been waited for.
double children_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

test_server::test_server(const std::string& options)
    : m_process("exec '" + program() + "' --quiet --count-only " + options),
      m_port(test::announced_port(m_process))
{}

double test_server::total(const std::string& figure)
{
    // The system's count covers all children that were waited for, so the difference is this
    // server's only if no other child ends meanwhile.
    const double before = children_cpu_seconds();
    m_process.terminate();
    m_cpu_seconds = children_cpu_seconds() - before;
    std::istringstream summary(m_process.output());
    double sum = 0;
    // With the '=', "bytes" does not match "offered_bytes=9"; "packets=10" and "packets=5" give
    // 15, and an absent figure gives 0.
    for (std::string word; summary >> word;)
        if (word.starts_with(figure + '=')) sum += std::stod(word.substr(figure.size() + 1));
    return sum;
}

}  // namespace vemo::bench
