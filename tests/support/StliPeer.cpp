#include "StliPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina::test {

namespace {
constexpr int kPollMs = 10;
}

StliStep say(std::string bytes, std::chrono::milliseconds pause) { return StliStep{std::move(bytes), pause, false}; }

StliStep hangUp(std::chrono::milliseconds pause) { return StliStep{"", pause, true}; }

StliPeer::StliPeer() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listenFd, 8) == 0 &&
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        listenPort = ntohs(address.sin_port);
    worker = std::thread([this] { run(); });
}

StliPeer::~StliPeer() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    worker.join();
    closeClient();
    ::close(listenFd);
}

void StliPeer::on(const std::string& prefix, std::vector<StliStep> steps) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& rule : rules) {
        if (rule.first == prefix) {
            rule.second = std::move(steps);
            return;
        }
    }
    rules.emplace_back(prefix, std::move(steps));
}

void StliPeer::answerLikeServer() {
    on("STLI", {say("error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n")});
    for (const char* command : {"MonitorStart", "MonitorStop", "MakeCall", "AnswerCall", "ClearConnection"})
        on(command, {say(std::string("error_ind SUCCESS ") + command + "\r\n")});
    on("BYE", {say("error_ind SUCCESS BYE\r\n"), hangUp()});
}

bool StliPeer::push(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex);
    if (clientFd < 0) return false;
    return ::send(clientFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void StliPeer::closeClient() {
    std::lock_guard<std::mutex> hold(mutex);
    if (clientFd >= 0) ::close(clientFd);
    clientFd = -1;
}

std::vector<std::string> StliPeer::lines() const {
    std::lock_guard<std::mutex> hold(mutex);
    return record;
}

bool StliPeer::waitForLines(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, wait, [&] { return record.size() >= count; });
}

bool StliPeer::waitForConnection(int count, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, wait, [&] { return accepted >= count && clientFd >= 0; });
}

int StliPeer::connections() const {
    std::lock_guard<std::mutex> hold(mutex);
    return accepted;
}

std::size_t StliPeer::bytesReceived() const {
    std::lock_guard<std::mutex> hold(mutex);
    return received;
}

void StliPeer::setReading(bool on) {
    std::lock_guard<std::mutex> hold(mutex);
    reading = on;
}

void StliPeer::run() {
    for (;;) {
        int client = -1;
        bool read = true;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (stopping) return;
            client = clientFd;
            read = reading;
        }
        const bool watchClient = client >= 0 && read;
        pollfd entries[2] = {{listenFd, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(entries, watchClient ? 2 : 1, kPollMs) <= 0) continue;
        if (entries[0].revents & POLLIN)
            acceptClient();
        else if (watchClient && entries[1].revents)
            readClient();
    }
}

void StliPeer::acceptClient() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> hold(mutex);
    if (clientFd >= 0) ::close(clientFd);
    clientFd = fd;
    ++accepted;
    partial.clear();
    changed.notify_all();
}

void StliPeer::readClient() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(mutex);
        fd = clientFd;
    }
    char buffer[65536];
    ssize_t count = fd >= 0 ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
        std::lock_guard<std::mutex> hold(mutex);
        if (clientFd == fd && fd >= 0) {
            ::close(clientFd);
            clientFd = -1;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        received += static_cast<std::size_t>(count);
    }
    partial.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = partial.find("\r\n")) != std::string::npos;) {
        std::string line = partial.substr(0, end);
        partial.erase(0, end + 2);
        handleLine(line);
    }
}

void StliPeer::handleLine(const std::string& line) {
    std::vector<StliStep> steps;
    {
        std::lock_guard<std::mutex> hold(mutex);
        record.push_back(line);
        changed.notify_all();
        std::size_t best = 0;
        bool found = false;
        for (const auto& rule : rules) {
            if (line.compare(0, rule.first.size(), rule.first) == 0 && (!found || rule.first.size() > best)) {
                steps = rule.second;
                best = rule.first.size();
                found = true;
            }
        }
    }
    play(steps);
}

void StliPeer::play(const std::vector<StliStep>& steps) {
    for (const StliStep& step : steps) {
        if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
        if (step.close)
            closeClient();
        else
            push(step.bytes);
    }
}

} // namespace telvina::test
