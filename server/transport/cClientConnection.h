// A connected client of the listener: its BIO chain (buffering BIO over socket BIO) and its socket.
//
// Owned by its session thread, which alone reads from it and frees it. Other sessions write event
// lines to it (phone notifications); every write and flush happens under writeMutex so that lines
// never interleave. The pointer value identifies the client in the phone registry's subscriber table.
#pragma once

#include <openssl/bio.h>

#include <mutex>
#include <string>

class cClientConnection {
public:
    // Takes ownership of chain; socket is its file descriptor (-1 when unknown).
    cClientConnection(BIO* chain, int socket);
    ~cClientConnection();   // flushes and frees the chain, which closes the socket
    cClientConnection(const cClientConnection&) = delete;
    cClientConnection& operator=(const cClientConnection&) = delete;

    BIO* chain() const { return bio; }
    int socket() const { return fd; }

    // Writes text and flushes under writeMutex; false when the peer is gone or the write did not
    // complete within the send time limit.
    bool writeAndFlush(const std::string& text);
    // Shuts the socket down (both directions) without closing it, so that a blocked read in the
    // owning session returns; the owning session closes the socket when it ends.
    void shutdown();

    // Time limit of one write to a client, in milliseconds.
    static constexpr int sendTimeoutMs = 2000;

private:
    BIO* bio;
    int fd;
    std::mutex writeMutex;   // guards writes and flushes of bio
};
