// A client session fed an arbitrary byte stream: STLI requests, raw commands and HTTP
// notifications on one connection, as anyone who reaches the port may send them.
#include "FuzzLogSink.h"
#include "FuzzSupport.h"

using namespace telvina;

TELVINA_FUZZ_TARGET(session) {
    using namespace telvina::fuzz;
    cFuzzWorldLease lease;
    cFuzzWorld& world = lease.world;
    // Every line the session logs is made in full, and none reaches a disk.
    static const bool logged = (logToSink(*world.provider), true);
    (void)logged;
    fuzzLogPath();
    std::string reply = world.runSession(std::string(reinterpret_cast<const char*>(data), size), "127.0.0.1");
    // Whatever came in, whatever went out is whole lines: no word of the client's reaches a reply
    // with a line break of its own.
    checkWholeLines(reply, "a reply line");
    world.checkObservedLines();
}
