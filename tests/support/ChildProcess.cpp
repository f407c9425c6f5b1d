#include "ChildProcess.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace telvina::test {

ChildProcess::ChildProcess(std::vector<std::string> arguments, LineHandler onLine, EndHandler onEnd, int errorFd)
    : onLine(std::move(onLine)), onEnd(std::move(onEnd)) {
    // Close-on-exec, so that no other child of the test holds the pipes open.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv; // built before the fork: the child may only exec
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("fork failed");
    }
    input = toChild[1];
    reader = std::thread([this, fd = fromChild[0]] { readOutput(fd); });
}

ChildProcess::~ChildProcess() {
    finish(std::chrono::seconds(3));
    reader.join();
}

void ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (input < 0 || ::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the child's input is closed");
}

void ChildProcess::closeInput() {
    if (input >= 0) ::close(input);
    input = -1;
}

int ChildProcess::waitExit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!exited) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exitStatus;
}

int ChildProcess::finish(std::chrono::milliseconds wait) {
    closeInput();
    if (waitExit(wait) < 0 && !exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        exited = true;
        exitStatus = -1;
    }
    return exitStatus;
}

void ChildProcess::readOutput(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            onLine(pending.substr(0, end));
    }
    ::close(fd);
    if (onEnd) onEnd();
}

st_ProgramRun runProgram(std::vector<std::string> arguments, std::chrono::milliseconds wait) {
    std::mutex mutex;
    st_ProgramRun run;
    FILE* errors = std::tmpfile();
    {
        ChildProcess child(
            std::move(arguments),
            [&](const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex);
                run.output += line + "\n";
            },
            {}, errors != nullptr ? fileno(errors) : -1);
        child.closeInput();
        run.status = child.waitExit(wait);
    } // the reader has handed over every line once the child is gone
    if (errors != nullptr) std::fclose(errors);
    return run;
}

} // namespace telvina::test
