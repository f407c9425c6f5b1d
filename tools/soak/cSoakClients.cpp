/*
 * Puts a server under load from client threads, each running one session after another over plain
 * TCP or TLS until stop(). A session greets, starts a monitor, listens and now and then dials, and
 * leaves either in order or by a reset. Incoming bytes pass from read() into buffer, where line()
 * cuts them into lines; reply() returns the first error_ind line, and the others are counted in
 * the span attached to the connection. A confirmed monitor's span ends up in the ledger all
 * clients share.
 */
#include "cSoakClients.h"

#include "cSoakServer.h"
#include "cSoakTls.h"

#include <cerrno>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

using namespace std::chrono_literals;

namespace {

thread_local std::mt19937 generator(std::random_device{}());

size_t randomBelow(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(generator); }

// Gives the second word: "error_ind SUCCESS" becomes "SUCCESS". Without a second space the length
// is computed from npos and is huge, which substr cuts to the end of the text.
std::string codeOf(const std::optional<std::string>& reply) {
    if (!reply) return "(no reply)";
    const size_t first = reply->find(' ');
    return first == std::string::npos ? *reply : reply->substr(first + 1, reply->find(' ', first + 1) - first - 1);
}

} // namespace

cSoakConnection::~cSoakConnection() {
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
}

// OpenSSL wants an unfinished SSL_write repeated with the same data, so each round passes the
// whole of bytes again. A write may first need incoming data, hence the choice between POLLIN and
// POLLOUT.
bool cSoakConnection::sendTls(const std::string& bytes) {
    for (;;) {
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) return true; // whole, as partial writes are off
        const int error = SSL_get_error(ssl, n);
        pollfd entry{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || ::poll(&entry, 1, 10000) != 1)
            return false;
    }
}

bool cSoakConnection::send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (ssl != nullptr) return sendTls(bytes);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool cSoakConnection::read() {
    char chunk[4096];
    if (ssl == nullptr) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        peerClosed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
        return n > 0;
    }
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // A record not yet whole, or a session ticket without data, is no end.
    const int error = SSL_get_error(ssl, n);
    peerClosed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    return false;
}

bool cSoakConnection::receive(int waitMs) {
    // Decrypted bytes inside the SSL object do not show on the socket, so poll could sleep over
    // them: of a 10000-byte record the first read takes 4096 and leaves 5904 here.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return read();
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) != 1) return false;
    return read();
}

// Searches buffer before testing peerClosed, so whole lines that came ahead of a close are still
// returned. A left of 0 allows one more receive without waiting, and a partial line stays in
// buffer for the next call.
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

// Moves what has arrived into buffer and then counts its whole lines, so that a vanish() after it
// does not lose them from the span.
void cSoakConnection::drain() {
    while (receive(0)) {
    }
    listen(0ms);
}

// Lingering with a zero time makes close drop unsent data and send a reset instead of an orderly
// end. ssl and fd are cleared so that the destructor does not release them twice.
void cSoakConnection::vanish() {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SSL_free(ssl);
    ssl = nullptr;
    ::close(fd);
    fd = -1;
}

cSoakClients::cSoakClients(cSoakLedger& l, int serverPort, int serverTlsPort, const cSoakTlsContext& context,
                           std::vector<std::string> list)
    : ledger(l), port(serverPort), tlsPort(serverTlsPort), tls(context), extensions(std::move(list)) {}

cSoakClients::~cSoakClients() { stop(); }

void cSoakClients::start(int count) {
    for (int i = 0; i < count; ++i) {
        // The pattern repeats every 40 clients: client 2 gets the second and third flags, client 7
        // the third alone, client 10 all three.
        const st_Kind kind{i % 10 == 0, i % 4 == 1 || i % 4 == 2, i % 8 == 2 || i % 8 == 7};
        threads.emplace_back([this, kind] { run(kind); });
    }
}

void cSoakClients::stop() {
    stopping = true;
    // A session checks stopping only between its steps, so a join can last through a pending reply
    // wait of up to 60 seconds and the leave after it.
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

st_ClientCounts cSoakClients::counts() const {
    return {sessions.load(),
            vanished.load(),
            refusedMonitors.load(),
            unexpectedCloses.load(),
            connectFailures.load(),
            tlsSessions.load(),
            {deviceInformationLines[0].load(), deviceInformationLines[1].load()}};
}

void cSoakClients::run(st_Kind kind) {
    std::this_thread::sleep_for(std::chrono::milliseconds(randomBelow(2000))); // not all at once
    while (!stopping) session(kind);
}

std::unique_ptr<cSoakConnection> cSoakClients::connect(bool overTls) {
    const int fd = connectLoopback(overTls ? tlsPort : port);
    if (fd < 0) return nullptr;
    if (!overTls) return std::make_unique<cSoakConnection>(fd);
    SSL* ssl = tls.connect(fd);
    if (ssl == nullptr) {
        ::close(fd);
        return nullptr;
    }
    ++tlsSessions;
    return std::make_unique<cSoakConnection>(fd, ssl);
}

// One session: hello, MonitorStart, a while of listening and dialling, then the leave.
void cSoakClients::session(st_Kind kind) {
    const bool churning = kind.churning;
    std::unique_ptr<cSoakConnection> connected = connect(kind.overTls);
    if (!connected) {
        ++connectFailures;
        std::this_thread::sleep_for(100ms);
        return;
    }
    ++sessions;
    cSoakConnection& connection = *connected;
    st_MonitorSpan span;
    span.extension = extensions[randomBelow(extensions.size())];
    const char* hello =
        kind.standard ? "STLI;Version=2;DeviceInformation=Standard" : "STLI;Version=2;DeviceInformation=Off";
    if (!connection.send(hello) || !connection.reply(10s)) {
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
            // Entered before sending, so the ledger knows the number before any event about the
            // call can arrive.
            ledger.dialled(number, SoakClock::now());
            if (connection.send("MakeCall " + span.extension + " " + number))
                ledger.countDial(codeOf(connection.reply(60s)));
        } else {
            connection.listen(200ms);
        }
    }
    // Taken before the leave, because a close that follows our own BYE must not count as
    // unexpected.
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
    for (const auto& [line, count] : span.received)
        if (line.rfind("DeviceInformation ", 0) == 0) deviceInformationLines[kind.standard] += count;
    // Moved last: connection still points at span, and nothing may be read from it after this.
    if (monitoring) ledger.monitored(std::move(span));
}

} // namespace telvina
