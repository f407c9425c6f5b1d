#include "cClientConnection.h"

#include <sys/socket.h>

cClientConnection::cClientConnection(BIO* chain, int socket) : bio(chain), fd(socket) {
    if (fd >= 0) {
        timeval limit{sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
}

cClientConnection::~cClientConnection() {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (bio != nullptr) {
        (void)BIO_flush(bio);
        BIO_free_all(bio);
    }
}

bool cClientConnection::writeAndFlush(const std::string& text) {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (bio == nullptr) return false;
    size_t done = 0;
    while (done < text.size()) {
        int n = BIO_write(bio, text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return BIO_flush(bio) > 0;
}

void cClientConnection::shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}
