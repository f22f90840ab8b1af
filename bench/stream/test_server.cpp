#include "test_server.h"

#include <sstream>
#include <stdexcept>

#include "support/wait.h"

namespace vemo::bench {

test_server::test_server(const std::string& options)
    : m_process("exec '" VEMO_TEST_SERVER "' --quiet --count-only " + options)
{
    const auto listens = [this] { return m_process.output().ends_with('\n'); };
    if (!test::wait_until(listens) || !m_process.output().starts_with("port "))
        throw std::runtime_error("the test server did not start: " + m_process.output());
    m_port = static_cast<std::uint16_t>(std::stoi(m_process.output().substr(5)));
}

double test_server::total(const std::string& figure)
{
    m_process.terminate();
    std::istringstream summary(m_process.output());
    double sum = 0;
    for (std::string word; summary >> word;)
        if (word.starts_with(figure + '=')) sum += std::stod(word.substr(figure.size() + 1));
    return sum;
}

}  // namespace vemo::bench
