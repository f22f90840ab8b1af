#pragma once

#include <cstdint>
#include <string>

#include "support/process.h"

namespace vemo::bench {

/// The receiver, in a process of its own so that its work is not counted as the sender's.
class test_server {
public:
    /// Returns when the server listens. `options` are those of vemo_test_server. The environment variable
    /// VEMO_TEST_SERVER names another build of it to run, so that two can be compared.
    explicit test_server(const std::string& options = {});

    std::uint16_t port() const { return m_port; }
    /// Ends the server, and returns the sum of one figure of its summary over all sessions.
    double total(const std::string& figure);
    /// The processor time, user and system, that the server took; valid once `total` has ended it.
    double cpu_seconds() const { return m_cpu_seconds; }

private:
    test::process m_process;
    std::uint16_t m_port = 0;
    double m_cpu_seconds = 0;
};

}  // namespace vemo::bench
