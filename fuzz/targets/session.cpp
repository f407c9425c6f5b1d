// A client session fed an arbitrary byte stream: STLI requests, raw commands and HTTP
// notifications on one connection, as anyone who reaches the port may send them.
#include "FuzzSupport.h"

TELVINA_FUZZ_TARGET(session) {
    using namespace telvina::fuzz;
    cFuzzWorldLease lease;
    cFuzzWorld& world = lease.world;
    std::string reply = world.runSession(std::string(reinterpret_cast<const char*>(data), size), "127.0.0.1");
    // Whatever came in, whatever went out ends with a whole line.
    fuzzCheck(reply.empty() || reply.ends_with("\r\n"), "the session's output ends inside a line");
    world.checkObservedLines();
}
