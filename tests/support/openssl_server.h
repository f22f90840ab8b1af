#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/certificates.h"
#include "support/process.h"

namespace vemo::test {

/// `openssl s_server` on a free port of 127.0.0.1, as the rig's servers choose one. What it receives appears
/// in output(), between its own remarks, and what it is given with write_input() goes to the client.
class openssl_server {
public:
    /// Returns once it listens. It speaks TLS unless `arguments` say otherwise, for example "-dtls1_2".
    explicit openssl_server(const identity& server, const std::string& arguments = "");

    std::uint16_t port() const { return m_port; }
    std::string output() const { return m_process->output(); }
    bool has_printed(std::string_view text) const { return output().find(text) != std::string::npos; }
    void write_input(std::string_view text) { m_process->write_input(text); }
    /// From now on it reads nothing, and its connections stay open.
    void stop_reading() { m_process->freeze(); }

private:
    temp_dir m_directory;
    std::optional<process> m_process;
    std::uint16_t m_port = 0;
};

}  // namespace vemo::test
