// A connected client of the listener: its socket and its output queue, and for the TLS port its
// cTlsChannel. A plain-port connection reads its socket directly; a TLS-port one reads and writes
// through its channel (non-blocking socket, one lock around each TLS call, so a write never waits
// for a read). A connection made from a BIO chain (a memory BIO in tests and fuzz targets) reads
// through that chain instead.
//
// Reads never wait: the session that owns the connection reads what has come and waits for more
// in the session loop, which also keeps its time limits.
//
// Owned through shared pointers: by its session, which alone reads from it, and for a moment by
// each delivery of an event line and by the output drainer while it writes for it; the socket is
// closed with the last owner. The pointer value identifies the client in the phone registry's
// subscriber table.
//
// Output: every reply and event line is appended whole to a bounded queue under outputMutex, which
// is never held during a socket call. The queue has one writer at a time (writing): the thread
// that appended to an idle queue writes what the socket takes without waiting (straight from its
// text, which is copied into the queue only when the socket leaves part of it); when the socket is
// full, the output drainer (cOutputDrainer) takes over and writes the rest as the socket takes it.
// So lines keep their order, are never cut, and nobody waits for a client that does not read. A
// client whose queue would pass outputLimit is disconnected.
//
// Memory: the connection reports what it holds (its session's unfinished input and its output
// queue) to the server's memory budget (cMemoryBudget), which may shut it down when all together
// hold too much; a connection shut down so takes no more output.
#pragma once

#include "cTlsChannel.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct iovec;

namespace telvina {

class cClientConnection : public std::enable_shared_from_this<cClientConnection> {
public:
    using Clock = std::chrono::steady_clock;

    enum class eQueued {
        queued,     // the text is on its way
        overflowed, // the queue would have passed its limit: the client is being disconnected
        closed,     // the connection failed, overflowed earlier or has finished
    };

    // What a read or a handshake step came to: done, or nothing until the socket is readable or
    // writable, or the end (the peer closed, or the connection failed).
    enum class eIo { done, wantRead, wantWrite, ended };

    // A plain-port connection on socket, which it closes at the end.
    explicit cClientConnection(int socket, std::size_t outputLimit = defaultOutputLimit);
    // Takes ownership of chain; socket is its file descriptor (-1 when unknown: writes then go
    // through the chain, which must not block).
    cClientConnection(BIO* chain, int socket, std::size_t outputLimit = defaultOutputLimit);
    // A TLS connection on socket, which it closes at the end; takes ownership of ssl. Nothing is
    // read or written before handshakeStep has come to done.
    cClientConnection(int socket, SSL* ssl, std::size_t outputLimit = defaultOutputLimit);
    ~cClientConnection(); // closes the socket (with the chain, if any); never waits
    cClientConnection(const cClientConnection&) = delete;
    cClientConnection& operator=(const cClientConnection&) = delete;

    // The chain of a connection made from one; null otherwise.
    BIO* chain() const { return bio; }
    int socket() const { return fd; }
    bool isTls() const { return tls != nullptr; }
    // When the connection was made: an accept loop makes it as it accepts the socket, and the
    // first-line limit counts from then.
    Clock::time_point acceptedAt() const { return made; }

    // As much of the server's TLS handshake as the socket allows now; ended with the TLS
    // library's reason when it failed. Owning session only.
    eIo handshakeStep(std::string& reason);
    // True once handshakeStep has come to done.
    bool handshakeFinished() const { return handshakeDone.load(); }
    // Reads up to length bytes that have come (done, got at least 1); never waits. A TLS
    // connection may hold decrypted bytes that the socket no longer shows, so its reader reads
    // until wantRead (or wantWrite) before it waits for the socket. Owning session only.
    eIo readSome(char* buffer, std::size_t length, std::size_t& got);
    // After a failed handshake: the first bytes of a client that spoke plain text instead of TLS
    // (empty otherwise), and a way to answer it in plain text. Owning session only.
    std::string plainTextStart() const { return tls ? tls->plainTextStart() : std::string(); }
    void sendPlainText(const std::string& text) {
        if (tls) tls->sendPlainText(text);
    }
    // The subject of the client's TLS certificate; empty on the plain port or without one.
    std::string peerCertificateSubject() const;
    // The common name of the client's verified TLS certificate; empty on the plain port or without one.
    std::string peerCertificateName() const;

    // Appends text whole to the output queue and writes what the socket takes now; never waits.
    // overflowed is returned once, to the append that found the queue full; later appends get closed.
    eQueued queue(const std::string& text);
    // queue() for an event line: written at once, unless the client had a line less than burstGap
    // before (a burst of events), when the output drainer writes it with those that follow.
    eQueued queueEvent(const std::string& text);
    // queue() for a reply: true when it is on its way.
    bool writeAndFlush(const std::string& text) { return queue(text) == eQueued::queued; }
    // Waits until the queue has gone out, at most limit (then the connection is shut down), and
    // takes no more lines. The owning session calls it at its end.
    void finish(std::chrono::milliseconds limit);
    // True while lines wait to go out, so that finish may wait.
    bool hasPendingOutput() const;
    // True once the connection failed, overflowed or finished.
    bool closed() const;
    // Shuts the socket down (both directions) without closing it, so that the owning session
    // reads the end (and a parked one is woken for it); the socket is closed with the connection.
    void shutdown();

    // The owning session holds bytes of unfinished input (a line or a body) from this client; 0
    // when done. True when that grew past the budget: the session then reads no more for a moment,
    // until the connections shut down have freed their buffers, so that nobody grows while the
    // heaviest are being closed.
    bool holdInput(std::size_t bytes);
    // Called by the memory budget: shuts the connection down and refuses further output; the
    // bytes it had counted, which it takes off the budget as it frees them.
    std::size_t shedForBudget();
    // What the memory budget counts for this connection now; 0 once shut down by it.
    std::size_t countedBytes() const { return countedView.load(std::memory_order_relaxed); }
    // True once the memory budget has shut the connection down.
    bool shedByBudget() const { return shed.load(std::memory_order_relaxed); }

    // Whether event lines to this client are followed by their DeviceInformation line. Set by the
    // owning session (at its start and by a hello that asks); read by the threads that deliver events.
    void setDeviceInformation(bool on) { deviceInformation.store(on, std::memory_order_relaxed); }
    bool wantsDeviceInformation() const { return deviceInformation.load(std::memory_order_relaxed); }
    // Whether event lines to this client are followed by their EventNumber line. Set by the owning
    // session's hello; read by the threads that deliver events.
    void setEventNumbers(bool on) { eventNumbers.store(on, std::memory_order_relaxed); }
    bool wantsEventNumbers() const { return eventNumbers.load(std::memory_order_relaxed); }

    // Set when the connection subscribes to an extension: only then has it entries in the
    // subscriber table to drop at its end. Set and read by the owning session.
    void noteSubscribed() { subscribed.store(true, std::memory_order_relaxed); }
    bool everSubscribed() const { return subscribed.load(std::memory_order_relaxed); }

    // Which extensions' event lines this client may still receive (its rights may narrow while it
    // monitors). Set once by the owning session before its first request; after that only read,
    // by the threads that deliver events. Without a filter every event line goes out.
    using EventFilter = std::function<bool(const std::string& extension)>;
    void setEventFilter(EventFilter filter) { eventFilter = std::move(filter); }
    bool takesEventsOf(const std::string& extension) const { return !eventFilter || eventFilter(extension); }

    // How long the writer writes on: until the queue is empty; or one write, after which the output
    // drainer carries on with what is left (lines that other threads queued meanwhile, under
    // load), so that the writer goes on with its own work; or, soon, one write unless the
    // connection was written to less than burstGap before (a burst of events), when the drainer
    // takes the line at once, to write it together with those that follow.
    enum class eWriteOn { untilEmpty, once, soon };
    static constexpr std::chrono::microseconds burstGap{20};
    // The writer's work while it holds the writer role: writes until the queue is empty (or as
    // writeOn says), the socket is full (then the output drainer carries on) or the connection fails.
    void writeQueued(eWriteOn writeOn = eWriteOn::untilEmpty);

    // What may wait for one client: a redis-like client output-buffer limit.
    static constexpr std::size_t defaultOutputLimit = 1024 * 1024;
    // How long a finishing session waits for its last lines to go out, in milliseconds.
    static constexpr int sendTimeoutMs = 2000;

private:
    eIo readTls(char* buffer, std::size_t length, std::size_t& got);
    eIo readSocket(char* buffer, std::size_t length, std::size_t& got);
    // The lowest layer: writes what the socket takes now of the pieces; bytes written, 0 when the
    // socket is full, -1 when the connection failed.
    long writeSome(const iovec* pieces, int count);
    // The same through the TLS channel, in records of at most tlsRecordBytes.
    long writeSomeTls(const iovec* pieces, int count);
    static constexpr std::size_t tlsRecordBytes = 16 * 1024;
    // Counts text in; with always, or when a writer holds the role, appends it to the queue.
    // mustWrite when the caller took the writer's role. outputMutex not held.
    eQueued enqueue(const std::string& text, bool always, bool& mustWrite);
    // The writer's first write, of text that is not in the queue (counted in pendingBytes only);
    // then writeQueued.
    void writeFirst(const std::string& text);
    // Hands the writer role to the output drainer, which writes on; outputMutex not held.
    void carryOn();
    // Drops the written bytes from the front of the queue; outputMutex held.
    void consume(std::size_t bytes);
    // Marks the connection failed and shuts it down; outputMutex held.
    void fail();
    // Tells the memory budget what the connection holds now, when that has moved enough; true
    // when the budget was passed.
    bool noteHolding();

    std::unique_ptr<cTlsChannel> tls;       // TLS port only
    std::atomic<bool> handshakeDone{false}; // TLS only: set by the handshake's steps, read by writers
    BIO* bio = nullptr;                     // a connection made from a chain only
    int fd;
    const std::size_t outputLimit;
    mutable std::mutex outputMutex;  // guards every field down to idle
    std::deque<std::string> pending; // whole texts; only the writer removes from the front
    std::size_t frontOffset = 0;     // bytes of pending.front() already written
    std::size_t pendingBytes = 0;    // bytes in pending not yet written
    bool writing = false;            // a writer holds the role (always while pending is not empty)
    bool broken = false;             // failed, overflowed or finished: no more lines
    std::condition_variable idle;    // writing became false
    Clock::time_point lastWritten{}; // when the last write took bytes
    std::atomic<bool> deviceInformation{false};
    EventFilter eventFilter; // written before the first subscription, then read only
    // Memory budget: what the connection holds, and what it last told the budget.
    std::atomic<std::size_t> inputHeld{0};   // set by the owning session
    std::atomic<std::size_t> outputHeld{0};  // pendingBytes, set under outputMutex
    std::atomic<bool> shed{false};           // shut down by the budget; set under reportMutex
    std::mutex reportMutex;                  // guards reported; taken after outputMutex
    std::size_t reported = 0;                // counted in the budget's total
    std::atomic<std::size_t> countedView{0}; // reported, for the budget's search for the heaviest
    std::atomic<bool> enrolled{false};       // known to the budget, from the first step's worth held
    std::atomic<bool> subscribed{false};
    std::atomic<bool> eventNumbers{false};
    const Clock::time_point made = Clock::now();
};

} // namespace telvina
