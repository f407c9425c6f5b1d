// STSession: the plug-in's TCP client session. A receive thread stores every chunk it reads, as it came,
// in a ring of the 200 most recent chunks; the host's thread sends bytes, waits for the reply that
// follows a send, and reads the stored chunks as a time-stamped log or as the chunks not yet read.
// The session knows nothing of the protocol spoken over it: what counts as a reply is decided by
// the caller of waitForReply.
//
// Threads: one owner thread at a time calls the public operations (the host's thread, or the
// plug-in's reconnect thread while it holds the phone's session turn); the receive thread stores
// chunks, marks the end of the connection and runs the new-message, disconnect and lost callbacks
// (outside the ring lock, so they may call the read operations). Only the owner closes the socket,
// and only after the receive thread has been joined, so the reader never sees a closed or reused
// descriptor. The socket sends TCP keep-alive probes, so that a peer that vanished without a close
// (a sleeping laptop, a pulled cable) ends the connection within 30 seconds (60 on Windows, which
// sends its own number of probes).
#pragma once

#include "SMutex.h"
#include "SString.h"
#include "SThread.h"
#include "STls.h"
#include "Sockets.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace telvina {

class STSession {
public:
    // Callback shape: received bytes (null for a disconnect or a loss), their length, the context.
    using Callback = int (*)(const char* data, int length, void* context);

    // Decides whether the text received since the last send holds the awaited reply. The text
    // begins with the first chunk received after the send; startsMidLine is true when the chunk
    // before it did not end with a line feed (so the text opens with the tail of an earlier line).
    // On a match it stores the reply and returns true. Called under the ring lock: it must not
    // call back into the session.
    using ReplyMatcher = std::function<bool(std::string_view received, bool startsMidLine, std::string& reply)>;

    static constexpr int kRingSize = 200;
    static constexpr int kChunkSize = 2048;

    STSession();
    ~STSession();
    STSession(const STSession&) = delete;
    STSession& operator=(const STSession&) = delete;

    // Opens a connection to host:service (service is a port number as text) within the seconds.
    // Ends an earlier session first and empties the ring. Returns 0, -50 for a null host or
    // service, the resolver's result mapped (ResolverError), -1 when refused, -3259 when not
    // completed in time, -3260 when the wait failed, another system error mapped (SystemError),
    // or the thread library's result. With TLS on, the handshake (another time limit of the
    // seconds) and the check of the server's certificate against host follow before anything is
    // sent; their failure gives STls::kTlsFailed with the reason in tlsFailure. The reason of
    // every failure is in failureReason.
    int connect(const char* host, const char* service, float timeout);
    // The TLS options of the next connect. Any thread: a connect takes a copy as it begins.
    void setTlsOptions(const st_TlsOptions& options);
    st_TlsOptions getTlsOptions() const;
    // Why the TLS session of the latest connect failed ("TLS: ..."); empty when it did not.
    std::string tlsFailure() const;
    // Why the latest connect, or a send or the TLS session since, failed, in words: the system's
    // reason ("Connection refused"), "Unknown host" or the TLS reason; empty when none did.
    std::string failureReason() const;
    // Ends the session: shuts the socket down, joins the receive thread, closes the socket once and
    // calls the disconnect callback (also when no socket was open). Returns the close's result.
    int disconnect();
    // True from a successful connect until the peer ends the connection or disconnect is called.
    bool isConnected() const;
    // True while disconnect is ending the session: the callbacks give up work that would hold up
    // the end. Any thread.
    bool ending() const;

    // Writes every byte, without raising SIGPIPE, and marks the ring position the reply follows.
    // -3256 when not connected; the system error number mapped when writing fails.
    // A null or empty message sends nothing, keeps the mark and returns 0.
    int send(const char* bytes, std::size_t length);
    // Waits until isReply accepts the text received since the last send, for at most the seconds.
    // 0 with the reply stored; -3259 when the time runs out; -3256 when the connection ended.
    int waitForReply(const ReplyMatcher& isReply, float timeout, std::string& reply);

    // The chunks received since the last log or new-message read; text stays as it was when
    // there is no read position (none yet, or overwritten by 200 newer chunks).
    int copyNewMessages(SString& text);
    // Every stored chunk, oldest first, each after its receive time; sets the read position.
    int getLog(SString& text);
    // Empties every slot; the indices keep their values.
    void clearMessages();

    // A null function returns -50 and keeps the previous function; the context is always taken.
    int setNewMsgCallback(Callback function, void* context);
    int setDisconnectCallback(Callback function, void* context);
    // Called on the receive thread, after the disconnect callback, only when the connection ended
    // without disconnect (the peer closed it, or it failed: the reason is in failureReason).
    int setLostCallback(Callback function, void* context);

private:
    struct st_Message {
        uint32_t length = 0; // 0 = empty slot
        char* bytes = nullptr;
        time_t received = 0;
    };
    struct st_Callback {
        Callback function = nullptr;
        void* context = nullptr;
    };

    static void* receiveMessages(void* session);
    static int next(int index) { return static_cast<int>((static_cast<uint32_t>(index) + 1) % kRingSize); }

    int setBlockingMode(bool blocking);
    int createConnection(float timeout, const struct addrinfo& address);
    int startSession(const struct addrinfo& address, const char* host, float timeout);
    int startTls(const char* host, const st_TlsOptions& options, float timeout);
    int endSession(); // shut down, join the reader, close once; no callback
    // Keeps the reason and returns number.
    int fail(int number, const std::string& reason);
    // A system error of connect or send: its number mapped, its reason kept.
    int failWithSystemError(const platform::OsError& error);
    int addNewMessage(const char* bytes, int length);
    void setDisconnected();
    int writeAll(const char* bytes, std::size_t length);
    // One receive: the count, 0 when the connection ended, -1 on a failure to retry.
    static int receive(STSession& session, platform::Socket socket, char* buffer, int length);
    bool findReply(const ReplyMatcher& isReply, std::string& reply) const;
    static void appendChunk(SString& text, const st_Message& slot);
    int setCallback(st_Callback& slot, Callback function, void* context);
    st_Callback callbackCopy(const st_Callback& slot);
    static void call(const st_Callback& callback, const char* data, int length);

    mutable SMutex ringLock; // condition 0: a chunk was stored or the connection ended
    // Guarded by ringLock (both threads):
    st_Message ring[kRingSize];
    int newestIndex = -1; // slot of the newest chunk; -1 while nothing was received
    int readIndex = -1;   // slot up to which log and new-message reads handed chunks out; -1 none
    int replyMark = -2;   // newestIndex at the last send; -2 before it, -1 once overwritten
    bool connected = false;
    bool closing = false; // disconnect is ending the session: the reader does not report the end
    st_Callback newMsgCallback, disconnectCallback, lostCallback;
    std::string tlsError; // the reason the latest TLS session failed
    std::string failure;  // the reason of the latest failure since connect began

    st_TlsOptions tlsOptions; // guarded by ringLock
    // The TLS session of the connection, created on the owner thread before the receive thread
    // starts and freed after it has been joined; in between both threads use it (STls locks).
    std::unique_ptr<STls> tls;

    // Owner thread only; the receive thread reads its own copy, taken at start.
    platform::Socket socket = platform::kNoSocket;
    SThread receiver;
};

} // namespace telvina
