#include "cClientConnection.h"

#include "cMemoryBudget.h"
#include "cOutputDrainer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Pieces handed to one socket call at most.
constexpr int piecesPerWrite = 64;

timeval toTimeval(std::chrono::microseconds span) {
    return timeval{static_cast<time_t>(span.count() / 1000000), static_cast<suseconds_t>(span.count() % 1000000)};
}

} // namespace

cClientConnection::cClientConnection(BIO* chain, int socket, std::size_t limit)
    : bio(chain), fd(socket), outputLimit(limit) {
    cMemoryBudget::instance().enrol(this);
    BIO* socketBio = bio != nullptr ? BIO_next(bio) : nullptr;
    if (socketBio != nullptr) {
        BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(socketBio, &cClientConnection::socketCallback);
    }
}

cClientConnection::cClientConnection(int socket, SSL* ssl, std::size_t limit)
    : cClientConnection(std::make_unique<cTlsChannel>(socket, ssl), socket, limit) {}

cClientConnection::cClientConnection(std::unique_ptr<cTlsChannel> channel, int socket, std::size_t limit)
    : tls(std::move(channel)), handshakeDone(tls->handshakeDone()), bio(nullptr), fd(socket), outputLimit(limit) {
    cMemoryBudget::instance().enrol(this);
    BIO* bottom = newTlsBio(this);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (bottom == nullptr || buffer == nullptr) {
        BIO_free(bottom);
        BIO_free(buffer);
        broken = true; // reads and writes fail; the session ends at once
        return;
    }
    bio = BIO_push(buffer, bottom);
}

cClientConnection::~cClientConnection() {
    cMemoryBudget::instance().withdraw(this, reported, shedByBudget());
    if (bio != nullptr) BIO_free_all(bio);
    if (!tls) return;
    if (handshakeDone && !broken) tls->closeNotify();
    tls.reset();
    if (fd >= 0) ::close(fd);
}

bool cClientConnection::acceptTls(Clock::time_point deadline, std::string& reason) {
    if (!tls || bio == nullptr) {
        reason = "no TLS session";
        return false;
    }
    if (tls->handshake(deadline, reason) != cTlsChannel::Outcome::done) return false;
    handshakeDone = true;
    return true;
}

std::string cClientConnection::peerCertificateSubject() const { return tls ? tls->peerSubject() : std::string(); }

std::string cClientConnection::peerCertificateName() const { return tls ? tls->peerCommonName() : std::string(); }

cClientConnection::eQueued cClientConnection::queue(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(outputMutex);
        if (broken || shedByBudget()) return eQueued::closed;
        if (pendingBytes + text.size() > outputLimit) {
            fail();
            return eQueued::overflowed;
        }
        pendingBytes += text.size();
        if (writing) { // the writer takes it in turn
            pending.push_back(text);
            outputHeld.store(pendingBytes, std::memory_order_relaxed);
            noteHolding();
            return eQueued::queued;
        }
        writing = true;
    }
    writeFirst(text);
    return closed() ? eQueued::closed : eQueued::queued;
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

void cClientConnection::writeQueued() {
    std::unique_lock<std::mutex> guard(outputMutex);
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
            outputHeld.store(pendingBytes, std::memory_order_relaxed);
            noteHolding();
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
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
        case cTlsChannel::Outcome::wouldBlock:
            return 0;
        default:
            return -1;
    }
}

BIO* cClientConnection::newTlsBio(cClientConnection* owner) {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "telvina TLS client");
        if (made != nullptr) {
            BIO_meth_set_read_ex(made, &cClientConnection::tlsBioRead);
            BIO_meth_set_ctrl(made, &cClientConnection::tlsBioControl);
        }
        return made;
    }();
    if (method == nullptr) return nullptr;
    BIO* made = BIO_new(method);
    if (made == nullptr) return nullptr;
    BIO_set_data(made, owner);
    BIO_set_init(made, 1);
    return made;
}

int cClientConnection::tlsBioRead(BIO* tlsBio, char* buffer, size_t length, size_t* got) {
    auto* self = static_cast<cClientConnection*>(BIO_get_data(tlsBio));
    *got = 0;
    if (length == 0 || !self->handshakeDone) return 0;
    if (self->readsWait && self->readDeadline && Clock::now() >= *self->readDeadline) {
        self->timedOut = true;
        return 0;
    }
    int count = 0;
    const int wanted = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const std::optional<Clock::time_point> until = self->readsWait ? self->readDeadline : Clock::now();
    const cTlsChannel::Outcome outcome = self->tls->read(buffer, wanted, until, count);
    if (!self->readsWait && outcome == cTlsChannel::Outcome::timedOut) return 0;
    if (outcome == cTlsChannel::Outcome::timedOut) self->timedOut = true;
    if (outcome != cTlsChannel::Outcome::done) return 0;
    *got = static_cast<size_t>(count);
    return 1;
}

long cClientConnection::tlsBioControl(BIO*, int command, long, void*) {
    // The queue writes through the channel, never through the chain: nothing is left to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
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

void cClientConnection::holdInput(std::size_t bytes) {
    const std::size_t before = inputHeld.exchange(bytes, std::memory_order_relaxed);
    // Past the budget a growing line waits until the connections shut down have freed theirs.
    if (noteHolding() && bytes > before) cMemoryBudget::instance().waitForRoom(*this);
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

void cClientConnection::setReadDeadline(std::optional<Clock::time_point> deadline) {
    readDeadline = deadline;
    timedOut = false;
    if (!deadline && fd >= 0 && readsWait) {
        timeval none{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
}

long cClientConnection::socketCallback(BIO* socketBio, int operation, const char*, size_t, int, long, int result,
                                       size_t*) {
    auto* self = reinterpret_cast<cClientConnection*>(BIO_get_callback_arg(socketBio));
    if (!self->readsWait) return result; // the socket never blocks, and its deadline does not count
    if (operation == BIO_CB_READ) return self->armReceiveTimeout() ? result : -1;
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result <= 0 && self->readDeadline &&
        BIO_should_retry(socketBio)) {
        self->timedOut = true; // a blocking socket only asks for a retry when SO_RCVTIMEO expired
    }
    return result;
}

bool cClientConnection::armReceiveTimeout() {
    if (!readDeadline) return true;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*readDeadline - Clock::now());
    if (left.count() <= 0) {
        timedOut = true;
        return false;
    }
    // A zero time-out would mean "no limit", so never arm less than a millisecond.
    timeval limit = toTimeval(std::max(left, std::chrono::microseconds(1000)));
    return fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}
