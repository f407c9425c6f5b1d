#include "cClientConnection.h"

#include "OsSockets.h"
#include "cMemoryBudget.h"
#include "cOutputDrainer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace telvina {

namespace {

// Pieces handed to one socket call at most.
constexpr int piecesPerWrite = 64;

// A channel's outcome as the connection's.
cClientConnection::eIo ioOf(cTlsChannel::Outcome outcome) {
    switch (outcome) {
        case cTlsChannel::Outcome::done:
            return cClientConnection::eIo::done;
        case cTlsChannel::Outcome::wantRead:
            return cClientConnection::eIo::wantRead;
        case cTlsChannel::Outcome::wantWrite:
            return cClientConnection::eIo::wantWrite;
        default:
            return cClientConnection::eIo::ended;
    }
}

} // namespace

cClientConnection::cClientConnection(int socket, std::size_t limit) : fd(socket), outputLimit(limit) {}

cClientConnection::cClientConnection(BIO* chain, int socket, std::size_t limit)
    : bio(chain), fd(socket), outputLimit(limit) {}

cClientConnection::cClientConnection(int socket, SSL* ssl, std::size_t limit)
    : tls(std::make_unique<cTlsChannel>(socket, ssl)), fd(socket), outputLimit(limit) {}

cClientConnection::~cClientConnection() {
    if (enrolled.load()) cMemoryBudget::instance().withdraw(this, reported, shedByBudget());
    if (bio != nullptr) {
        BIO_free_all(bio); // closes the socket, if the chain has one
        return;
    }
    if (tls && handshakeDone && !broken) tls->closeNotify();
    tls.reset();
    if (fd >= 0) ::close(fd);
}

cClientConnection::eIo cClientConnection::handshakeStep(std::string& reason) {
    if (!tls) {
        reason = "no TLS session";
        return eIo::ended;
    }
    const eIo step = ioOf(tls->handshakeStep(reason));
    if (step == eIo::done) handshakeDone = true;
    return step;
}

cClientConnection::eIo cClientConnection::readSome(char* buffer, std::size_t length, std::size_t& got) {
    got = 0;
    if (length == 0) return eIo::done;
    if (tls) return readTls(buffer, length, got);
    if (bio == nullptr) return readSocket(buffer, length, got);
    const int read = BIO_read(bio, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    if (read > 0) {
        got = static_cast<std::size_t>(read);
        return eIo::done;
    }
    return BIO_should_retry(bio) ? eIo::wantRead : eIo::ended;
}

cClientConnection::eIo cClientConnection::readTls(char* buffer, std::size_t length, std::size_t& got) {
    if (!handshakeDone) return eIo::ended;
    int count = 0;
    const eIo outcome = ioOf(tls->read(buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)), count));
    got = static_cast<std::size_t>(count);
    return outcome;
}

cClientConnection::eIo cClientConnection::readSocket(char* buffer, std::size_t length, std::size_t& got) {
    for (;;) {
        const ssize_t read = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (read > 0) {
            got = static_cast<std::size_t>(read);
            return eIo::done;
        }
        if (read == 0) return eIo::ended;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? eIo::wantRead : eIo::ended;
    }
}

std::string cClientConnection::peerCertificateSubject() const { return tls ? tls->peerSubject() : std::string(); }

std::string cClientConnection::peerCertificateName() const { return tls ? tls->peerCommonName() : std::string(); }

cClientConnection::eQueued cClientConnection::queue(const std::string& text) {
    bool mustWrite = false;
    const eQueued result = enqueue(text, false, mustWrite);
    if (!mustWrite) return result;
    writeFirst(text);
    return closed() ? eQueued::closed : eQueued::queued;
}

cClientConnection::eQueued cClientConnection::queueEvent(const std::string& text) {
    bool mustWrite = false;
    const eQueued result = enqueue(text, true, mustWrite);
    if (!mustWrite) return result;
    writeQueued(eWriteOn::soon);
    return closed() ? eQueued::closed : eQueued::queued;
}

cClientConnection::eQueued cClientConnection::enqueue(const std::string& text, bool always, bool& mustWrite) {
    mustWrite = false;
    std::lock_guard<std::mutex> guard(outputMutex);
    if (broken || shedByBudget()) return eQueued::closed;
    if (pendingBytes + text.size() > outputLimit) {
        fail();
        return eQueued::overflowed;
    }
    pendingBytes += text.size();
    mustWrite = !writing;
    writing = true;
    if (mustWrite && !always) return eQueued::queued; // the caller writes it straight from its text
    pending.push_back(text);                          // the writer takes it in turn
    outputHeld.store(pendingBytes, std::memory_order_relaxed);
    noteHolding();
    return eQueued::queued;
}

// The usual case, a reply or event line to a client that keeps up: the line goes out straight from
// the caller's text, and only what the socket did not take is copied into the queue, in front of
// whatever others appended meanwhile.
void cClientConnection::writeFirst(const std::string& text) {
    const iovec piece{const_cast<char*>(text.data()), text.size()};
    const long written = text.empty() ? 0 : writeSome(&piece, 1);
    {
        std::lock_guard<std::mutex> guard(outputMutex);
        if (written < 0) {
            fail();
        } else {
            pendingBytes -= static_cast<std::size_t>(written);
            if (static_cast<std::size_t>(written) < text.size())
                pending.push_front(text.substr(static_cast<std::size_t>(written)));
            outputHeld.store(pendingBytes, std::memory_order_relaxed);
            noteHolding();
        }
    }
    writeQueued();
}

void cClientConnection::writeQueued(eWriteOn writeOn) {
    std::unique_lock<std::mutex> guard(outputMutex);
    if (writeOn == eWriteOn::soon && !pending.empty() && !broken && Clock::now() - lastWritten < burstGap) {
        guard.unlock();
        carryOn();
        return;
    }
    while (!pending.empty() && !broken) {
        // Appends never move the texts already queued, so the pieces stay valid without the lock.
        iovec pieces[piecesPerWrite];
        int count = 0;
        for (auto text = pending.begin(); text != pending.end() && count < piecesPerWrite; ++text, ++count) {
            const std::size_t skip = count == 0 ? frontOffset : 0;
            pieces[count].iov_base = const_cast<char*>(text->data() + skip);
            pieces[count].iov_len = text->size() - skip;
        }
        guard.unlock();
        const long written = writeSome(pieces, count);
        guard.lock();
        if (written < 0) {
            fail();
        } else if (written == 0) {
            std::shared_ptr<cClientConnection> self = weak_from_this().lock();
            guard.unlock();
            if (self && cOutputDrainer::instance().watch(std::move(self))) return; // still the writer
            guard.lock();
            fail();
        } else {
            consume(static_cast<std::size_t>(written));
            lastWritten = Clock::now();
            outputHeld.store(pendingBytes, std::memory_order_relaxed);
            noteHolding();
            if (writeOn != eWriteOn::untilEmpty && !pending.empty()) {
                guard.unlock();
                carryOn();
                return;
            }
        }
    }
    // Only the writer may drop texts: nothing points into them now.
    pending.clear();
    frontOffset = pendingBytes = 0;
    outputHeld.store(0, std::memory_order_relaxed);
    noteHolding();
    writing = false;
    idle.notify_all();
}

// The writer role goes to the drainer with the connection.
void cClientConnection::carryOn() { cOutputDrainer::instance().carryOn(shared_from_this()); }

long cClientConnection::writeSome(const iovec* pieces, int count) {
    if (tls) return writeSomeTls(pieces, count);
    if (fd < 0) { // a chain without a socket, such as a memory BIO
        long written = 0;
        for (int i = 0; i < count; ++i) {
            if (BIO_write(bio, pieces[i].iov_base, static_cast<int>(pieces[i].iov_len)) !=
                static_cast<int>(pieces[i].iov_len))
                return -1;
            written += static_cast<long>(pieces[i].iov_len);
        }
        return BIO_flush(bio) > 0 ? written : -1;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | os::noSignal);
        if (sent >= 0) return sent == 0 ? -1 : static_cast<long>(sent);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Small texts are joined into one record. A write that the socket did not take is offered again
// with the same first bytes and at least as many, as TLS requires, since only appends change the
// queue meanwhile.
long cClientConnection::writeSomeTls(const iovec* pieces, int count) {
    if (!handshakeDone) return -1; // nothing goes out before the handshake has succeeded
    std::string joined;
    const char* bytes = static_cast<const char*>(pieces[0].iov_base);
    std::size_t length = std::min(pieces[0].iov_len, tlsRecordBytes);
    if (length < tlsRecordBytes && count > 1) {
        for (int i = 0; i < count && joined.size() < tlsRecordBytes; ++i)
            joined.append(static_cast<const char*>(pieces[i].iov_base),
                          std::min(pieces[i].iov_len, tlsRecordBytes - joined.size()));
        bytes = joined.data();
        length = joined.size();
    }
    int written = 0;
    switch (tls->write(bytes, static_cast<int>(length), written)) {
        case cTlsChannel::Outcome::done:
            return written;
        case cTlsChannel::Outcome::wantRead:
        case cTlsChannel::Outcome::wantWrite:
            return 0;
        default:
            return -1;
    }
}

void cClientConnection::consume(std::size_t bytes) {
    pendingBytes -= bytes;
    while (bytes > 0) {
        const std::size_t left = pending.front().size() - frontOffset;
        if (bytes < left) {
            frontOffset += bytes;
            return;
        }
        bytes -= left;
        pending.pop_front();
        frontOffset = 0;
    }
}

void cClientConnection::fail() {
    // A failed write may have left part of a line on the wire: the session ends, later lines fail.
    broken = true;
    shutdown();
}

void cClientConnection::finish(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(outputMutex);
    if (!idle.wait_for(guard, limit, [this] { return !writing; })) fail();
    broken = true;
}

bool cClientConnection::hasPendingOutput() const {
    std::lock_guard<std::mutex> guard(outputMutex);
    return writing;
}

bool cClientConnection::holdInput(std::size_t bytes) {
    const std::size_t before = inputHeld.exchange(bytes, std::memory_order_relaxed);
    return noteHolding() && bytes > before;
}

std::size_t cClientConnection::shedForBudget() {
    std::size_t counted = 0;
    {
        std::lock_guard<std::mutex> guard(reportMutex);
        shed.store(true, std::memory_order_relaxed);
        counted = reported;
        countedView.store(0, std::memory_order_relaxed);
    }
    shutdown();
    return counted;
}

// Small moves are not reported, so a client that keeps up never touches the budget; a drop to
// nothing always is, so that the budget never counts a connection that holds nothing.
bool cClientConnection::noteHolding() {
    const std::size_t now = inputHeld.load(std::memory_order_relaxed) + outputHeld.load(std::memory_order_relaxed);
    const std::size_t counted = countedView.load(std::memory_order_relaxed); // reported, unless shed
    const std::size_t movedBy = now > counted ? now - counted : counted - now;
    // Without a move worth reporting (as below), a connection that is not shed takes no lock.
    if (!shedByBudget() && (movedBy == 0 || (now != 0 && movedBy < cMemoryBudget::reportStep))) return false;
    // Only a connection that has held a step's worth can be the heaviest: the budget knows the
    // others not at all, and a phone's short report costs it nothing.
    if (now >= cMemoryBudget::reportStep && !enrolled.exchange(true)) cMemoryBudget::instance().enrol(this);
    bool over = false;
    {
        std::lock_guard<std::mutex> guard(reportMutex);
        const std::size_t held = inputHeld.load(std::memory_order_relaxed) + outputHeld.load(std::memory_order_relaxed);
        if (shedByBudget()) {
            // Shut down, it stays counted until its buffers are really freed.
            if (held < reported) cMemoryBudget::instance().release(reported - held);
            reported = std::min(reported, held);
            return false;
        }
        const std::size_t moved = held > reported ? held - reported : reported - held;
        if (moved == 0 || (held != 0 && moved < cMemoryBudget::reportStep)) return false;
        over = cMemoryBudget::instance().move(reported, held);
        reported = held;
        countedView.store(held, std::memory_order_relaxed);
    }
    if (over) cMemoryBudget::instance().relieve();
    return over;
}

bool cClientConnection::closed() const {
    std::lock_guard<std::mutex> guard(outputMutex);
    return broken;
}

void cClientConnection::shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

} // namespace telvina
