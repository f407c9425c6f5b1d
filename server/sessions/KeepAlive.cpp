/*
 * Passes the header's keep-alive times to the system layer for one socket.
 */
#include "KeepAlive.h"

#include "OsSockets.h"

namespace telvina {

bool enableKeepAlive(int socket) {
    return os::enableKeepAlive(socket,
                               {keepAlive::idle, keepAlive::interval, keepAlive::count, keepAlive::unacknowledged});
}

} // namespace telvina
