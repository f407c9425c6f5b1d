/*
 * Runs the program at TELVINA_PHONESIM_BINARY as a child with one pipe into its standard input and
 * one out of its standard output. The constructor forks, starts a thread that splits the child's
 * output into lines, and blocks until the first line tells the port. Commands go down the input
 * pipe, while the queries search the collected lines under the mutex the thread appends under.
 * Destruction ends the child first and joins the thread last.
 */
#include "PhoneSim.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace telvina::test {

PhoneSim::PhoneSim(const std::vector<std::string>& options) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> arguments{TELVINA_PHONESIM_BINARY};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;   // built before the fork: the child may only exec
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input = toChild[1];
    reader = std::thread([this, fd = fromChild[0]] { readOutput(fd); });
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [this] { return !output.empty(); });
    // The first line must announce the port: "listening 40123" gives 40123 from position 10 on.
    // Without such a line within ten seconds the port stays 0.
    if (!output.empty() && output[0].rfind("listening ", 0) == 0) listenPort = std::stoi(output[0].substr(10));
}

PhoneSim::~PhoneSim() {
    ::close(input);   // the end of input ends the program
    // waitpid gives 0 while the child still runs, so 100 rounds of 20 ms leave it about two
    // seconds to end by itself.
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The thread's loop ends at end of file, which comes once the child is gone; joining any
    // earlier could block.
    reader.join();
}

void PhoneSim::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("simulator input closed");
}

void PhoneSim::readOutput(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex);
        // One read may hold several lines or part of one: "a\nb" stores "a" and keeps "b" until
        // its newline arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            output.push_back(pending.substr(0, end));
        arrived.notify_all();
    }
    ::close(fd);
}

// Searches all lines since the start, so an equal line from earlier satisfies it at once.
bool PhoneSim::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, wait, [&] { return std::find(output.begin(), output.end(), line) != output.end(); });
}

std::vector<std::string> PhoneSim::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

size_t PhoneSim::countStartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count_if(output.begin(), output.end(),
                                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

}  // namespace telvina::test
