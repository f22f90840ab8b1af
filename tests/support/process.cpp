/*
 * Runs shell commands as child processes whose output goes to a file, so that it can be read at
 * any time, during the run or after it. A process owns its child from fork() until wait() or the
 * destructor reaps it. The functions below build on that: they run a command to its end, or poll
 * the output of a running server until it tells what they need.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <utility>

#include "support/rig/free_port.h"
#include "support/wait.h"

namespace vemo::test {

process::process(const std::string& command)
{
    // A socket and not a pipe, so that writing to a command that has ended raises no SIGPIPE.
    int input[2];
    // Close-on-exec keeps the parent's end out of commands started later. A copy there would hold
    // this command's input open after wait() has closed it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    const int output = open(m_directory.file("output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

    m_pid = fork();
    if (m_pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(input[0], STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        // Both streams share one open file and so one offset, which keeps them from overwriting
        // each other.
        dup2(output, STDERR_FILENO);
        // With a socket as its input, bash takes itself for a remote shell and would run the user's
        // ~/.bashrc.
        execl("/bin/bash", "bash", "--norc", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output);
    m_input = input[1];
    if (m_pid < 0) throw std::runtime_error("cannot start " + command);
    // Parent and child both set the group, so it exists whichever runs first, and the destructor's
    // kill(-m_pid) also reaches the shell's children.
    setpgid(m_pid, m_pid);
}

process::~process()
{
    if (m_pid <= 0) return;
    kill(-m_pid, SIGKILL);
    wait();
}

void process::write_input(std::string_view text)
{
    send(m_input, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string process::output() const
{
    const bytes content = read_file(m_directory.file("output"));
    return {content.begin(), content.end()};
}

int process::wait()
{
    if (m_pid <= 0) return -1;
    // The input closes before the wait, because a command that reads to the end of its input would
    // otherwise never finish. Resetting both members makes a second wait() return -1 and leaves
    // the destructor nothing to kill.
    close(std::exchange(m_input, -1));
    int status = 0;
    waitpid(std::exchange(m_pid, 0), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void process::terminate()
{
    signal(SIGTERM);
    wait();
}

void process::signal(int number)
{
    if (m_pid > 0) kill(m_pid, number);
}

void process::freeze()
{
    signal(SIGSTOP);
}

std::string run(const std::string& command)
{
    process child(command);
    if (child.wait() != 0) throw std::runtime_error(command + " failed:\n" + child.output());
    return child.output();
}

std::uint16_t announced_port(const process& server)
{
    std::string output;
    std::smatch line;
    const auto announced = [&] {
        output = server.output();
        // The newline must be there, or a half-written "port 80" could pass for port 8080. The
        // match points into `output`, so both live outside the lambda.
        return std::regex_search(output, line, std::regex("^port (\\d+)\n"));
    };
    if (!wait_until(announced)) throw std::runtime_error("the server names no port: " + output);
    return static_cast<std::uint16_t>(std::stoi(line[1]));
}

std::vector<std::map<std::string, std::string>> session_lines(const std::string& output)
{
    std::vector<std::map<std::string, std::string>> sessions;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("session ")) continue;
        std::map<std::string, std::string>& figures = sessions.emplace_back();
        // "session lost=3 done" gives {lost: "3"}: words without an equals sign are skipped.
        std::istringstream words(line.substr(8));
        for (std::string word; words >> word;)
            if (const auto equals = word.find('='); equals != std::string::npos)
                figures[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return sessions;
}

std::uint16_t start_on_free_port(std::optional<process>& judge, int type,
                                 const std::function<std::string(std::uint16_t port)>& command,
                                 const std::function<binding(const std::string& output)>& state)
{
    constexpr int most_starts = 5;
    for (int start = 0; start < most_starts; ++start) {
        const std::uint16_t port = rig::free_loopback_port(type);
        // On a repeated start, emplace() first destroys the previous judge, which kills it.
        judge.emplace(command(port));
        binding found = binding::not_yet;
        // Only a taken port leads to another start. Silence until the timeout, or a failure, ends
        // the loop and throws with the output of this judge.
        if (!wait_until([&] { return (found = state(judge->output())) != binding::not_yet; })) break;
        if (found == binding::bound) return port;
        if (found != binding::port_taken) break;
    }
    throw std::runtime_error("the judge did not start:\n" + (judge ? judge->output() : std::string()));
}

}  // namespace vemo::test
