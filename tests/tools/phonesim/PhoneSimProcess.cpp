#include "PhoneSimProcess.h"

#include "TcpClient.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telvina::test {

PhoneSimProcess::PhoneSimProcess(const std::vector<std::string>& options) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> words{TELVINA_PHONESIM_BINARY};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
    auto first = nextLine(std::chrono::seconds(10));
    if (!first || first->rfind("listening ", 0) != 0) {
        stop();
        throw std::runtime_error("simulator did not start");
    }
    listenPort = std::stoi(first->substr(10));
}

PhoneSimProcess::~PhoneSimProcess() {
    stop();
}

void PhoneSimProcess::stop() {
    closeInput();
    if (waitExit(std::chrono::seconds(3)) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
    output = -1;
}

void PhoneSimProcess::command(const std::string& line) {
    std::string text = line + "\n";
    if (input < 0 || write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the simulator");
    }
}

std::optional<std::string> PhoneSimProcess::nextLine(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (size_t end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{output, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char chunk[4096];
        ssize_t got = read(output, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

bool PhoneSimProcess::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto next = nextLine(std::max(left, std::chrono::milliseconds(0)));
        if (!next) return false;
        if (*next == line) return true;
        skippedLines.push_back(*next);
    }
}

void PhoneSimProcess::closeInput() {
    if (input >= 0) close(input);
    input = -1;
}

int PhoneSimProcess::waitExit(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (exitStatus < 0) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exitStatus;
}

std::string exchange(int port, const std::string& raw, std::chrono::milliseconds wait) {
    TcpClient client;
    if (!client.connect(port) || !client.send(raw)) return "";
    return client.readUntilClosed(wait);
}

int httpGet(int port, const std::string& target, const std::string& headers) {
    return statusOf(exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
}

std::string formEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

}  // namespace telvina::test
