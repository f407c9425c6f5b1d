/*
 * Delivers queued reports by HTTP GET from one worker thread and prints how each went. queue()
 * appends to pending and wakes run(), which takes the front report, waits out its delay and hands
 * it to deliver(). getUrl() does the network part by parsing the URL, connecting, sending and
 * checking for a status line. The mutex is released while waiting and sending, so callers of
 * queue() are not held up by a slow server.
 */
#include "cSimNotifier.h"

#include "cSimHttp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>

namespace telvina {

namespace {

constexpr int connectLimitMs = 2000;
constexpr int ioLimitMs = 3000;

struct st_Url {
    std::string host;
    std::string port = "80";
    std::string target = "/";
};

// Splits an http URL; nothing for another scheme, an empty host, or bytes that would break the
// request line (blanks, control characters).
std::optional<st_Url> parseUrl(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7F) return std::nullopt;
    }
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.data(), scheme.size()) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    st_Url parsed;
    if (end != std::string::npos) parsed.target = rest[end] == '/' ? rest.substr(end) : "/" + rest.substr(end);
    // Brackets set off an IPv6 address, whose own colons would otherwise be taken for the port
    // separator: "[::1]:8080" gives the host "::1" and the port "8080".
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parsed.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            parsed.port = after.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string::npos) parsed.port = authority.substr(colon + 1);
    }
    if (parsed.host.empty() || parsed.port.empty()) return std::nullopt;
    return parsed;
}

// A socket connected to host:port within connectLimitMs, with the I/O time limits set; -1 on failure.
int connectTo(const st_Url& url) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Addresses are tried in turn until one connects, each with its own connectLimitMs, so two
    // silent ones take up to 4 seconds.
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        // A non-blocking socket lets connect return at once, so that poll can bound the wait.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        bool connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A failed connection also makes the socket writable, so SO_ERROR has to tell whether
            // it succeeded.
            connected = poll(&waiting, 1, connectLimitMs) == 1 &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (!connected) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        // Back to blocking mode, in which the receive and send time limits set below take effect.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval limit{ioLimitMs / 1000, (ioLimitMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// True when the bytes read before the peer closes or the time limit passes begin a status line.
bool receiveStatusLine(int fd) {
    std::string data;
    char chunk[512];
    while (data.find('\n') == std::string::npos && data.size() < 4096) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(chunk, static_cast<size_t>(got));
    }
    // "HTTP/1.1 200" is 12 characters long. The status code is not looked at, so a 404 also counts
    // as an answer.
    return data.compare(0, 5, "HTTP/") == 0 && data.size() >= 12;
}

} // namespace

bool getUrl(const std::string& url) {
    auto parsed = parseUrl(url);
    if (!parsed) return false;
    int fd = connectTo(*parsed);
    if (fd < 0) return false;
    // parseUrl() took the brackets off an IPv6 host; the Host header needs them again.
    std::string hostHeader = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    std::string request = "GET " + parsed->target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + parsed->port +
                          "\r\nConnection: close\r\n\r\n";
    bool answered = writeAll(fd, request) && receiveStatusLine(fd);
    close(fd);
    return answered;
}

cSimNotifier::cSimNotifier(cSimOutput& output) : output(output), worker([this] { run(); }) {}

cSimNotifier::~cSimNotifier() {
    {
        // Set under the mutex so that the worker cannot miss the wake-up between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    // A delivery already under way is finished first.
    worker.join();
}

void cSimNotifier::queue(st_Report report) {
    {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(report));
    }
    wake.notify_all();
}

void cSimNotifier::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !pending.empty(); });
        // Stopping comes before pending reports, which are then dropped.
        if (stopping) return;
        st_Report report = std::move(pending.front());
        pending.pop_front();
        // The delay counts from here, not from queue(), and holds back the reports behind it:
        // after one with 1000 ms, a report with no delay still leaves second.
        if (!waitDelay(lock, report.delay)) return;
        lock.unlock();
        deliver(report);
        lock.lock();
    }
}

bool cSimNotifier::waitDelay(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    // A newly queued report also signals wake, but the condition looks only at stopping, so it
    // does not cut the delay short.
    return !wake.wait_until(lock, until, [this] { return stopping; });
}

void cSimNotifier::deliver(const st_Report& report) {
    // Without a URL there is nothing to request, so the action name stands in the failure line.
    if (report.url.empty()) {
        output.line("notify-failed " + report.action);
    } else if (getUrl(report.url)) {
        output.line("notify " + escapeLineBreaks(report.url));
    } else {
        output.line("notify-failed " + escapeLineBreaks(report.url));
    }
}

} // namespace telvina
