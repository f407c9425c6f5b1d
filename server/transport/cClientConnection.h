// A connected client of the listener: its BIO chain (buffering BIO over socket BIO) and its socket.
//
// Owned by its session thread, which alone reads from it, sets its read deadline and frees it.
// Other sessions write event lines to it (phone notifications); every write and flush happens under
// writeMutex so that lines never interleave. The pointer value identifies the client in the phone
// registry's subscriber table.
#pragma once

#include <openssl/bio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

class cClientConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of chain; socket is its file descriptor (-1 when unknown).
    cClientConnection(BIO* chain, int socket);
    ~cClientConnection();   // flushes and frees the chain, which closes the socket
    cClientConnection(const cClientConnection&) = delete;
    cClientConnection& operator=(const cClientConnection&) = delete;

    BIO* chain() const { return bio; }
    int socket() const { return fd; }

    // Writes text and flushes under writeMutex; false when the peer is gone or the write did not
    // complete within the send time limit. A failed write may have left part of a line on the
    // wire, so it also shuts the socket down: the session ends and later writes fail at once.
    bool writeAndFlush(const std::string& text);
    // Shuts the socket down (both directions) without closing it, so that a blocked read in the
    // owning session returns; the owning session closes the socket when it ends.
    void shutdown();

    // From now on every read from the socket fails once the deadline has passed (none: reads
    // wait for ever). Owning session thread only.
    void setReadDeadline(std::optional<Clock::time_point> deadline);
    // True when a read failed because the deadline passed.
    bool readTimedOut() const { return timedOut; }

    // Whether event lines to this client are followed by their DeviceInformation line. Set by the
    // owning session (at its start and by a hello that asks); read by the threads that deliver events.
    void setDeviceInformation(bool on) { deviceInformation.store(on, std::memory_order_relaxed); }
    bool wantsDeviceInformation() const { return deviceInformation.load(std::memory_order_relaxed); }

    // Time limit of one writeAndFlush to a client (all its socket writes together), in milliseconds.
    static constexpr int sendTimeoutMs = 2000;

private:
    // Runs around every operation on the socket BIO; arms the receive time-out before each read.
    static long socketCallback(BIO* socketBio, int operation, const char* argp, size_t len, int argi, long argl,
                               int result, size_t* processed);
    bool armReceiveTimeout();
    bool armSendTimeout();
    // Sets the socket's receive or send time-out to what is left until deadline; false when it has passed.
    bool armSocketTimeout(int option, Clock::time_point deadline);

    BIO* bio;
    int fd;
    std::mutex writeMutex;   // guards writes and flushes of bio, and broken
    bool broken = false;     // a write failed; the connection is being shut down
    std::optional<Clock::time_point> writeDeadline;   // guarded by writeMutex; set during writeAndFlush
    // Owning session thread only (the socket callback runs inside its reads).
    std::optional<Clock::time_point> readDeadline;
    bool timedOut = false;
    std::atomic<bool> deviceInformation{false};
};
