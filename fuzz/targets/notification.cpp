// Phone notifications: the parameter text as the registry takes it, and as it arrives in the
// query of a GET or the body of a POST; the first byte picks the way and the sender.
#include "FuzzSupport.h"

using namespace telvina;

TELVINA_FUZZ_TARGET(notification) {
    using namespace telvina::fuzz;
    if (size == 0) return;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string sender = data[0] & 0x80 ? "192.0.2.7" : "127.0.0.1"; // not a phone / loopback
    cFuzzWorldLease lease;
    cFuzzWorld& world = lease.world;
    switch (data[0] % 3) {
        case 0:
            world.registry->parseAndSend(text, sender);
            break;
        case 1:
            world.runSession("GET /notify?" + text + " HTTP/1.1\r\nHost: server\r\n\r\n", sender);
            break;
        default:
            world.runSession(
                "POST /notify HTTP/1.1\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text, sender);
            break;
    }
    world.checkObservedLines();
}
