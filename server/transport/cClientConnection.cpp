#include "cClientConnection.h"

#include <sys/socket.h>

#include <algorithm>

namespace {

timeval toTimeval(std::chrono::microseconds span) {
    return timeval{static_cast<time_t>(span.count() / 1000000), static_cast<suseconds_t>(span.count() % 1000000)};
}

} // namespace

cClientConnection::cClientConnection(BIO* chain, int socket) : bio(chain), fd(socket) {
    if (fd >= 0) {   // the limit for writes outside writeAndFlush, such as the last flush
        timeval limit = toTimeval(std::chrono::milliseconds(sendTimeoutMs));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    BIO* socketBio = bio != nullptr ? BIO_next(bio) : nullptr;
    if (socketBio != nullptr) {
        BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(socketBio, &cClientConnection::socketCallback);
    }
}

cClientConnection::~cClientConnection() {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (bio != nullptr) {
        if (!broken) (void)BIO_flush(bio);
        BIO_free_all(bio);
    }
}

bool cClientConnection::writeAndFlush(const std::string& text) {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (bio == nullptr || broken) return false;
    writeDeadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs);
    size_t done = 0;
    while (done < text.size()) {
        int n = BIO_write(bio, text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool written = done == text.size() && BIO_flush(bio) > 0;
    writeDeadline.reset();
    if (written) return true;
    broken = true;
    shutdown();
    return false;
}

void cClientConnection::shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void cClientConnection::setReadDeadline(std::optional<Clock::time_point> deadline) {
    readDeadline = deadline;
    timedOut = false;
    if (!deadline && fd >= 0) {
        timeval none{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
}

long cClientConnection::socketCallback(BIO* socketBio, int operation, const char*, size_t, int, long, int result,
                                       size_t*) {
    auto* self = reinterpret_cast<cClientConnection*>(BIO_get_callback_arg(socketBio));
    if (operation == BIO_CB_READ) return self->armReceiveTimeout() ? result : -1;
    if (operation == BIO_CB_WRITE) return self->armSendTimeout() ? result : -1;
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result <= 0 && self->readDeadline &&
        BIO_should_retry(socketBio)) {
        self->timedOut = true;   // a blocking socket only asks for a retry when SO_RCVTIMEO expired
    }
    return result;
}

bool cClientConnection::armReceiveTimeout() {
    if (!readDeadline) return true;
    if (!armSocketTimeout(SO_RCVTIMEO, *readDeadline)) {
        timedOut = true;
        return false;
    }
    return true;
}

bool cClientConnection::armSendTimeout() {
    // Writes outside writeAndFlush (the destructor's flush) keep the limit last armed.
    return !writeDeadline || armSocketTimeout(SO_SNDTIMEO, *writeDeadline);
}

bool cClientConnection::armSocketTimeout(int option, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A zero time-out would mean "no limit", so never arm less than a millisecond.
    timeval limit = toTimeval(std::max(left, std::chrono::microseconds(1000)));
    return fd < 0 || setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}
