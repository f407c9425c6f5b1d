#include "cSoakFloods.h"

#include "cSoakLedger.h"
#include "cSoakServer.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;

namespace {

constexpr auto firstFloodAfter = 50s; // between the descriptor bursts, which come at 20 s and each minute on
constexpr auto floodInterval = 60s;
constexpr auto floodHold = 2s;
constexpr int floodConnections = 48;
constexpr size_t unfinishedLine = 512 * 1024;
constexpr int floodClients = 48;
constexpr int bigEvents = 1000;    // some 7 MB to each silent client: more than the kernel buffers take
constexpr size_t bigRemote = 7000; // the event line is some 7 KB

// Sends what the server takes of bytes within a few seconds; false when it closed the connection.
bool sendWhatIsTaken(int fd, const std::string& bytes) {
    size_t sent = 0;
    const auto deadline = SoakClock::now() + 5s;
    while (sent < bytes.size() && SoakClock::now() < deadline) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (done <= 0) return false;
        sent += static_cast<size_t>(done);
    }
    return true;
}

// The first line the server sends on fd, up to its line end; empty when none came in time.
std::string firstLine(int fd) {
    std::string text;
    const auto deadline = SoakClock::now() + 10s;
    while (text.find('\n') == std::string::npos && SoakClock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) <= 0) return std::string();
        text += byte;
    }
    return text;
}

// True when the server has closed or reset fd.
bool closedByServer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    if (entry.revents & (POLLERR | POLLHUP)) return true;
    char buffer[4096];
    // The silent clients' sockets hold event lines first; what follows them decides.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) != 0;)
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    return true;
}

void closeAll(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
}

} // namespace

cSoakFloods::cSoakFloods(int serverPort) : port(serverPort) {}

cSoakFloods::~cSoakFloods() { stop(); }

void cSoakFloods::start() {
    worker = std::thread([this] { run(); });
}

void cSoakFloods::stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
}

st_FloodCounts cSoakFloods::counts() const {
    return {floods.load(), inputConnections.load(), inputClosed.load(), silentClients.load(), silentClosed.load()};
}

bool cSoakFloods::pause(std::chrono::milliseconds wait) {
    for (auto until = SoakClock::now() + wait; SoakClock::now() < until;) {
        if (stopping) return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 100ms));
    }
    return !stopping;
}

void cSoakFloods::run() {
    if (!pause(firstFloodAfter)) return;
    do {
        inputFlood();
        outputFlood();
        ++floods;
    } while (pause(floodInterval - 2 * floodHold));
}

// All the unfinished lines are held together for a while, then closed.
void cSoakFloods::inputFlood() {
    const std::string line(unfinishedLine, 'x');
    std::vector<int> open;
    for (int i = 0; i < floodConnections; ++i) {
        const int fd = connectFrom("127.0.0.1", port, true);
        if (fd < 0) continue;
        if (sendWhatIsTaken(fd, line)) ++inputConnections;
        open.push_back(fd);
    }
    pause(floodHold);
    for (const int fd : open)
        if (closedByServer(fd)) ++inputClosed;
    closeAll(open);
}

// Clients with small receive buffers monitor the flood's phone and never read while its big
// events are reported.
void cSoakFloods::outputFlood() {
    std::vector<int> silent;
    for (int i = 0; i < floodClients; ++i) {
        const int fd = connectFrom("127.0.0.1", port, true, 4096);
        if (fd < 0) continue;
        const std::string monitor = std::string("MonitorStart ") + extension + "\r\n";
        if (::send(fd, monitor.data(), monitor.size(), MSG_NOSIGNAL) > 0 &&
            firstLine(fd).rfind("error_ind SUCCESS", 0) == 0) {
            silent.push_back(fd);
            ++silentClients;
        } else {
            ::close(fd);
        }
    }
    const std::string report = std::string("GET /?extension=") + extension +
                               "&action=onIncomingCall&local=" + extension + "&remote=" + std::string(bigRemote, '5') +
                               " HTTP/1.1\r\nHost: soak\r\n\r\n";
    for (int i = 0; i < bigEvents && !stopping; ++i) {
        const int phone = connectLoopback(port);
        if (phone < 0) continue;
        if (::send(phone, report.data(), report.size(), MSG_NOSIGNAL) > 0) (void)firstLine(phone);
        ::close(phone);
    }
    pause(floodHold);
    for (const int fd : silent)
        if (closedByServer(fd)) ++silentClosed;
    closeAll(silent);
}

} // namespace telvina
