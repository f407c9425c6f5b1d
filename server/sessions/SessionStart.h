// Where a connection's session begins: on the accept loop that took it (a phone's whole report),
// in the session loop, or, for a connection without a socket, on the calling thread.
//
// Threads: serveHere and handOver run on the accept loops of both ports; communicate on whoever
// owns the connection. Each session uses services from then on, on whichever thread runs it.
#pragma once

#include "cClientConnection.h"
#include "cSessionLoop.h"

#include <memory>
#include <string>

namespace telvina {

class cServices;

// The session of an admitted connection, for the session loop; received holds bytes already read
// from a plain connection (the start of its first line, or more). It logs its start and, unless it
// is begun on an accept loop for a phone's whole request, turns TCP keep-alive on.
std::shared_ptr<cLoopTask> newSession(cServices& services, std::shared_ptr<cClientConnection> connection,
                                      std::string clientAddress, std::string received, bool keepAlive = true);
// Runs the session of an admitted connection, whose peer sent received so far, on the calling
// thread as long as it finds what it reads, to its end; should it come to wait (for more
// input, for its last lines to go out), the session loop carries on with it.
void serveHere(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress,
               std::string received);
// Gives an admitted connection, whose peer sent received so far, to the session loop. On the TLS
// port its handshake may be done or still under way (the session ends it, within the
// first-line limit counted from the accept).
void handOver(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress,
              std::string received);
// The whole session of a connection without a socket (a chain that never makes a read wait), on
// the calling thread; the last lines go out before it lets connection go.
void communicate(cServices& services, std::shared_ptr<cClientConnection> connection, std::string clientAddress);

} // namespace telvina
