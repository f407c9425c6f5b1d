// The listening sockets of a port shared among its accept loops, one loop per processor.
//
// Each socket that listenOnAll opened (one per listen address, bound without SO_REUSEPORT, which
// shows that no other program listens there) is given SO_REUSEPORT and joined by one socket more
// per further loop on the same address: the system then hands every new connection to one of
// them, and the loop of that socket takes it without waking the others. The first socket never
// closes, so the port is held throughout and no connection that reached it is lost. Another
// program can join them only by asking for SO_REUSEPORT itself under the server's own user.
//
// Functions of their arguments, any thread; the sockets belong to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace telvina {

// How many accept loops a port has: one per processor that the process may run on when it first asks.
std::size_t acceptLoopCount();

// Makes every socket of listening one of loops sockets on its address that share it, the others
// listening with backlog, grouped by address: those of the first address first, each group led by
// the socket it was made for. With one loop nothing changes. False, with the system's reason in
// reason and errno, and listening closed and emptied, when one cannot listen.
bool shareAmongLoops(std::vector<int>& listening, std::size_t loops, int backlog, std::string& reason);

// The sockets that loop (0 to loops - 1) takes of sockets that shareAmongLoops made for loops.
std::vector<int> socketsOfLoop(const std::vector<int>& sockets, std::size_t loop, std::size_t loops);

} // namespace telvina
