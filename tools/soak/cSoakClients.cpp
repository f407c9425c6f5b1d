#include "cSoakClients.h"

#include "cSoakServer.h"

#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

thread_local std::mt19937 generator(std::random_device{}());

size_t randomBelow(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(generator); }

std::string codeOf(const std::optional<std::string>& reply) {
    if (!reply) return "(no reply)";
    const size_t first = reply->find(' ');
    return first == std::string::npos ? *reply : reply->substr(first + 1, reply->find(' ', first + 1) - first - 1);
}

} // namespace

cSoakConnection::~cSoakConnection() {
    if (fd >= 0) ::close(fd);
}

bool cSoakConnection::send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool cSoakConnection::receive(int waitMs) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) != 1) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
        peerClosed = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> cSoakConnection::line(SoakClock::time_point deadline) {
    for (;;) {
        const size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
            std::string text = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            return text;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SoakClock::now()).count();
        if (peerClosed || left < 0) return std::nullopt;
        receive(static_cast<int>(left));
    }
}

std::optional<std::string> cSoakConnection::reply(std::chrono::milliseconds wait) {
    const auto deadline = SoakClock::now() + wait;
    while (std::optional<std::string> text = line(deadline)) {
        if (text->rfind("error_ind ", 0) == 0) return text;
        if (span != nullptr) ++span->received[*text];
    }
    return std::nullopt;
}

void cSoakConnection::listen(std::chrono::milliseconds wait) {
    const auto deadline = SoakClock::now() + wait;
    while (std::optional<std::string> text = line(deadline))
        if (span != nullptr && text->rfind("error_ind ", 0) != 0) ++span->received[*text];
}

void cSoakConnection::drain() {
    while (receive(0)) {
    }
    listen(0ms);
}

void cSoakConnection::vanish() {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    fd = -1;
}

cSoakClients::cSoakClients(cSoakLedger& l, int serverPort, std::vector<std::string> list)
    : ledger(l), port(serverPort), extensions(std::move(list)) {}

cSoakClients::~cSoakClients() { stop(); }

void cSoakClients::start(int count) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this, i] { run(i % 10 == 0); });
}

void cSoakClients::stop() {
    stopping = true;
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

st_ClientCounts cSoakClients::counts() const {
    return {sessions.load(), vanished.load(), refusedMonitors.load(), unexpectedCloses.load(), connectFailures.load()};
}

void cSoakClients::run(bool churning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(randomBelow(2000)));   // not all at once
    while (!stopping) session(churning);
}

// One session: hello, MonitorStart, a while of listening and dialling, then the leave.
void cSoakClients::session(bool churning) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        ++connectFailures;
        std::this_thread::sleep_for(100ms);
        return;
    }
    ++sessions;
    cSoakConnection connection(fd);
    st_MonitorSpan span;
    span.extension = extensions[randomBelow(extensions.size())];
    if (!connection.send("STLI;Version=1") || !connection.reply(10s)) {
        ++unexpectedCloses;
        return;
    }
    const std::optional<std::string> monitor =
        connection.send("MonitorStart " + span.extension) ? connection.reply(60s) : std::nullopt;
    const bool monitoring = codeOf(monitor) == "SUCCESS";
    if (monitoring) {
        span.confirmed = SoakClock::now();
        connection.span = &span;
    } else {
        ++refusedMonitors;
    }
    const auto leaveAt = SoakClock::now() + (churning ? std::chrono::milliseconds(randomBelow(2000))
                                                      : std::chrono::milliseconds(5000 + randomBelow(35000)));
    while (!stopping && SoakClock::now() < leaveAt && !connection.closed()) {
        if (!churning && monitoring && randomBelow(15) == 0) {
            const std::string number = std::to_string(nextNumber++);
            ledger.dialled(number, SoakClock::now());
            if (connection.send("MakeCall " + span.extension + " " + number)) ledger.countDial(codeOf(connection.reply(60s)));
        } else {
            connection.listen(200ms);
        }
    }
    const bool closedByServer = connection.closed();
    span.ended = SoakClock::now();
    if (closedByServer) {
        ++unexpectedCloses;
    } else if (churning || randomBelow(3) == 0) {
        connection.drain();
        connection.vanish();
        ++vanished;
    } else {
        connection.send("MonitorStop " + span.extension);
        connection.reply(10s);
        connection.send("BYE");
        connection.reply(10s);
    }
    if (monitoring) ledger.monitored(std::move(span));
}
