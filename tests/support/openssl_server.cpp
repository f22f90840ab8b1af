#include "support/openssl_server.h"

#include <stdexcept>

#include "support/rig/free_port.h"
#include "support/wait.h"

namespace vemo::test {

namespace {

// The port is free when chosen, but may be taken before openssl binds it.
constexpr int most_starts = 5;

}  // namespace

openssl_server::openssl_server(const identity& server, const std::string& arguments)
{
    const std::string files = " -cert " + m_directory.write("certificate.pem", server.certificate) +
                              " -key " + m_directory.write("key.pem", server.key) + " " + arguments;
    const int type = arguments.find("-dtls") == std::string::npos ? SOCK_STREAM : SOCK_DGRAM;
    constexpr std::string_view announcement = "ACCEPT";
    for (int start = 0; start < most_starts; ++start) {
        m_port = rig::free_loopback_port(type);
        m_process.emplace("exec openssl s_server -accept 127.0.0.1:" + std::to_string(m_port) + files);
        bool taken = false;
        const bool settled = wait_until([&] {
            const std::string text = output();
            taken = text.find("Address already in use") != std::string::npos;
            const std::size_t line = text.find(announcement);
            return taken || (line != std::string::npos && text.find('\n', line) != std::string::npos);
        });
        if (settled && !taken) return;
        if (!settled) break;
    }
    throw std::runtime_error("openssl s_server did not start:\n" + output());
}

}  // namespace vemo::test
