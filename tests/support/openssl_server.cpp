/*
 * Runs openssl as a server on certificate and key files in its own directory, and leaves it to
 * start_on_free_port() to choose the port and wait until the output shows it bound.
 */
#include "support/openssl_server.h"

#include <sys/socket.h>

namespace vemo::test {

openssl_server::openssl_server(const identity& server, const std::string& arguments)
{
    const std::string files = " -cert " + m_directory.write("certificate.pem", server.certificate) +
                              " -key " + m_directory.write("key.pem", server.key) + " " + arguments;
    const int type = arguments.find("-dtls") == std::string::npos ? SOCK_STREAM : SOCK_DGRAM;
    m_port = start_on_free_port(
        m_process, type,
        [&](std::uint16_t port) {
            // With exec the server takes the shell's place, so the signal behind stop_reading()
            // reaches openssl itself.
            return "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + files;
        },
        [](const std::string& text) {
            if (text.find("Address already in use") != std::string::npos) return binding::port_taken;
            // The line must be complete, as the output may be read halfway through a write.
            const std::size_t line = text.find("ACCEPT");
            return line != std::string::npos && text.find('\n', line) != std::string::npos ? binding::bound
                                                                                           : binding::not_yet;
        });
}

}  // namespace vemo::test
