/*
 * Forks and executes a child, hands it commands through one pipe and takes its output line by line
 * through another. start sets up both ends, writeLine and readLine then use one descriptor each,
 * and stop closes the input and ends the child. stop leaves the output open, so a reader thread
 * can still drain what the child wrote. The destructor closes it, so the reader must have ended by
 * then.
 */
#include "cSoakProcess.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telvina {

cSoakProcess::~cSoakProcess() {
    stop();
    if (output >= 0) ::close(output);
}

bool cSoakProcess::start(const std::vector<std::string>& arguments, const std::string& folder,
                         const std::string& errorFile, bool pipes) {
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children started later; a stray copy of a write end
    // would keep the reader from seeing the end of the stream. dup2 clears the flag on the copies
    // this child needs.
    if (pipes && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)) return false;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child dies with the soak run, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no signal will come, so the child checks that
        // its parent is still the one from before the fork.
        if (::getppid() != parent) ::_exit(127);
        // Opened before chdir, so a relative errorFile counts from the soak run's folder.
        int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(pipes ? toChild[0] : none, STDIN_FILENO);
        ::dup2(pipes ? fromChild[1] : error, STDOUT_FILENO);
        ::dup2(error, STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // Both limits, so that the child cannot raise its soft limit past this one.
        const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
        if (descriptorLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(arguments.front().c_str(), argv.data());
        ::_exit(127);
    }
    if (pipes) {
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
    }
    return true;
}

void cSoakProcess::stop() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        // At most 20 polls 50 ms apart, one second in all; waitpid returns 0 while the child still
        // runs.
        for (int i = 0; i < 20 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid = -1;
}

bool cSoakProcess::running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

std::optional<std::string> cSoakProcess::readLine() {
    for (;;) {
        // Bytes after the line feed wait in pending for the next call: a read of "a\nb" returns
        // "a" and keeps "b".
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        ssize_t n = output >= 0 ? ::read(output, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending.append(chunk, static_cast<size_t>(n));
    }
}

bool cSoakProcess::writeLine(const std::string& line) {
    const std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = input >= 0 ? ::write(input, bytes.data() + done, bytes.size() - done) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace telvina
