#include "support/openssl_server.h"

#include <stdexcept>

#include "support/wait.h"

namespace vemo::test {

openssl_server::openssl_server(const identity& server, const std::string& arguments)
    : m_process("exec openssl s_server -accept 127.0.0.1:0 -cert " +
                m_directory.write("certificate.pem", server.certificate) + " -key " +
                m_directory.write("key.pem", server.key) + " " + arguments)
{
    constexpr std::string_view announcement = "ACCEPT 127.0.0.1:";
    const bool listening = wait_until([&] {
        const std::string text = output();
        const std::size_t start = text.find(announcement);
        if (start == std::string::npos || text.find('\n', start) == std::string::npos) return false;
        m_port = static_cast<std::uint16_t>(std::stoi(text.substr(start + announcement.size())));
        return true;
    });
    if (!listening) throw std::runtime_error("openssl s_server did not start:\n" + output());
}

}  // namespace vemo::test
