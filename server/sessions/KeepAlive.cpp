#include "KeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace telvina {

namespace {

bool setOption(int socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

} // namespace

bool enableKeepAlive(int socket) {
    return setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAlive::idle.count())) &&
           setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAlive::interval.count())) &&
           setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, keepAlive::count) &&
           setOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepAlive::unacknowledged.count()));
}

} // namespace telvina
