// Raw JSON commands of one client connection, each run on a thread of its own beside the
// session's line loop, so that a provider that answers slowly or never holds up none of the
// client's other requests.
//
// Each command also holds a slot of the client address's and the server's quota (cRawCommandQuota)
// until its thread ends, so commands that outlive their session still count toward their address.
//
// Threads: the thread that serves the owning session calls start, running and finish; each command
// runs on its own thread and writes its reply with the connection's writeAndFlush, which serialises
// it with the session's replies and with other sessions' event lines. mutex guards jobs. finish waits for every
// command, so the connection outlives every thread that writes to it.
#pragma once

#include "cClientConnection.h"
#include "cProvider.h"
#include "cRawCommandQuota.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace telvina {

class cRawCommands {
public:
    // At most this many commands of one connection run at once.
    static constexpr size_t maxRunning = 4;

    enum class eStarted { started, connectionFull, addressFull, serverFull, noThread };

    // Commands of connection, whose peer is address, within quota.
    cRawCommands(cClientConnection& connection, std::string address,
                 cRawCommandQuota& quota = cRawCommandQuota::instance())
        : connection(connection), address(std::move(address)), quota(quota) {}
    ~cRawCommands() { finish(); }
    cRawCommands(const cRawCommands&) = delete;
    cRawCommands& operator=(const cRawCommands&) = delete;

    // Called on the command's thread with its reply line and the provider's HTTP status (0: none),
    // before the reply is written.
    using ReplyHook = std::function<void(const std::string& reply, int32_t httpStatus)>;

    // Sends line to the provider on a thread of its own; its reply line is written once the
    // provider has answered. Anything but started means nothing started: maxRunning commands of
    // this connection still run, the address or the server is at its quota, or no thread could
    // be started.
    eStarted start(std::shared_ptr<cProvider> provider, std::string line, ReplyHook onReply);
    // The quota the commands count toward.
    const cRawCommandQuota& limits() const { return quota; }
    // Waits until every started command has written its reply (or failed to).
    void finish();
    // True while a started command has not written its reply, so that finish may wait.
    bool running();
    // False for a line that is answered without the provider (not JSON, a field that is no
    // string): that answer comes at once and needs no thread of its own.
    static bool reachesProvider(const std::string& line);

private:
    struct st_Job {
        std::thread thread;
        bool done = false; // guarded by mutex; set by the job's own thread as its last step
    };

    void run(st_Job& job, const std::shared_ptr<cProvider>& provider, const std::string& line,
             const ReplyHook& onReply);
    // Joins and drops the jobs that are done; called with lock held, which it releases meanwhile.
    void reapDone(std::unique_lock<std::mutex>& lock);

    cClientConnection& connection;
    const std::string address;
    cRawCommandQuota& quota;
    std::mutex mutex;
    std::list<st_Job> jobs; // a list, so a running job's entry never moves
};

} // namespace telvina
