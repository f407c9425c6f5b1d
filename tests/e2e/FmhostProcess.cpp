#include "FmhostProcess.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace telvina::test {

namespace {

constexpr auto kIdleStep = std::chrono::milliseconds(50);

} // namespace

FmhostProcess::FmhostProcess(const std::string& file, const std::string& scriptNames)
{
    char pattern[] = "/tmp/telvina-fmhost-XXXXXX";
    const int errorFd = ::mkstemp(pattern);
    errorPath = pattern;
    int toChild[2], fromChild[2];
    if (errorFd < 0 || ::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start fmhost");
    std::vector<std::string> arguments { TELVINA_FMHOST_BINARY, "--plugin", TELVINA_PLUGIN_BUNDLE, "--file", file,
                                         "--scripts", scriptNames };
    std::vector<char*> argv; // built before the fork: the child may only exec
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::dup2(errorFd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errorFd);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input = toChild[1];
    reader = std::thread([this, fd = fromChild[0]] { readOutput(fd); });
}

FmhostProcess::~FmhostProcess()
{
    finish();
    reader.join();
    ::unlink(errorPath.c_str());
}

int FmhostProcess::finish()
{
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
    if (pid <= 0) return exitStatus;
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::kill(pid, 0) == 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        exitStatus = -1;
    } else {
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid = -1;
    return exitStatus;
}

void FmhostProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    if (input < 0 || ::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("fmhost input closed");
}

void FmhostProcess::readOutput(int fd)
{
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            std::lock_guard lock(mutex);
            if (line.rfind("= ", 0) == 0) results.push_back(line.substr(2));
            else if (line.rfind("! ", 0) == 0) results.push_back(line);
            else if (line.rfind("script ", 0) == 0) scripts.push_back(line.substr(7));
            arrived.notify_all();
        }
    }
    ::close(fd);
}

std::string FmhostProcess::calc(const std::string& calculation, std::chrono::milliseconds wait)
{
    send(calculation);
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, wait, [&] { return results.size() > resultsTaken; })) return "(none)";
    return results[resultsTaken++];
}

std::vector<std::string> FmhostProcess::scriptsWithin(std::size_t count, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex);
    while (scripts.size() < scriptsTaken + count && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        send("idle");
        lock.lock();
        arrived.wait_for(lock, kIdleStep, [&] { return scripts.size() >= scriptsTaken + count; });
    }
    std::vector<std::string> taken(scripts.begin() + static_cast<std::ptrdiff_t>(scriptsTaken), scripts.end());
    scriptsTaken = scripts.size();
    return taken;
}

bool FmhostProcess::waitForResult(const std::string& calculation, const std::string& result,
                                  std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        if (calc(calculation) == result) return true;
        std::this_thread::sleep_for(kIdleStep);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string FmhostProcess::errorOutput() const
{
    std::ifstream in(errorPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string literal(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace telvina::test
