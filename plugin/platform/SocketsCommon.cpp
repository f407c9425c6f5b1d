// What the platforms' sockets share: the resolver's interface and address literals.
#include "Sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>

namespace telvina {

namespace platform {

Addresses::~Addresses() {
    if (list_) ::freeaddrinfo(list_);
}

int Addresses::lookUp(const char* host, const char* service) {
    int rc = startSockets();
    if (rc == 0) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        rc = ::getaddrinfo(host, service, &hints, &list_);
    }
    const int systemError = errno;
    if (rc != 0) {
        list_ = nullptr;
        failure_ = lookupReason(rc, systemError);
    }
    return rc;
}

bool isAddressLiteral(const char* host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host, bytes) == 1 || ::inet_pton(AF_INET6, host, bytes) == 1;
}

} // namespace platform

} // namespace telvina
