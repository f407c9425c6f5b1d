#include "STalk.h"

#include "SErrors.h"
#include "SUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t kNewMessage = 0;

// Keep-alive: the first probe after 10 idle seconds, then every 5, given up after 4 unanswered:
// a vanished peer is noticed within 30 seconds. Data left unacknowledged as long ends it too.
constexpr int kKeepAliveIdle = 10;
constexpr int kKeepAliveInterval = 5;
constexpr int kKeepAliveProbes = 4;
constexpr unsigned kUnacknowledgedMs = 30000;

bool endsWithLineBreak(const SString& text) {
    return !text.empty() && (text[text.size() - 1] == '\r' || text[text.size() - 1] == '\n');
}

// The resolver's reason in words; systemError is errno as the resolver left it.
std::string resolverReason(int code, int systemError) {
    switch (ResolverError(code)) {
        case kErrUnknownHost:
            return "Unknown host";
        case kErrWrongParameter:
            return "Not a port number";
        default:
            return code == EAI_SYSTEM ? std::strerror(systemError) : gai_strerror(code);
    }
}

// Milliseconds for poll; never negative, which poll would take as "no limit".
int pollMilliseconds(float seconds) {
    if (!(seconds > 0)) return 0;
    double ms = static_cast<double>(seconds) * 1000.0;
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

} // namespace

STalk::STalk() { ringLock.addCondition(kNewMessage); }

STalk::~STalk() {
    endSession();
    clearMessages();
}

int STalk::connect(const char* host, const char* service, float timeout) {
    if (!host || !service) return kErrWrongParameter;
    call(callbackCopy(connectCallback), nullptr, 0);
    if (socketFd != -1) disconnect();
    clearMessages();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    {
        SMutexLocker hold(ringLock);
        tlsError.clear();
        failure.clear();
    }
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) return fail(ResolverError(rc), resolverReason(rc, errno));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    return startSession(*found, host, timeout);
}

int STalk::startSession(const addrinfo& address, const char* host, float timeout) {
    socketFd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (socketFd < 0) {
        socketFd = -1;
        return failWithSystemError(errno);
    }
    setKeepAlive();
    const st_TlsOptions options = getTlsOptions();
    int rc = setBlockingMode(false);
    if (rc == 0) rc = createConnection(timeout, address);
    // A TLS session keeps the socket non-blocking, so that its reads and writes can take turns.
    if (rc == 0) rc = options.enabled ? startTls(host, options, timeout) : setBlockingMode(true);
    if (rc == 0) {
        {
            SMutexLocker hold(ringLock);
            connected = true;
            closing = false;
        }
        rc = receiver.start(receiveMessages, this);
        if (rc != 0) {
            SMutexLocker hold(ringLock);
            connected = false;
        }
    }
    if (rc != 0) {
        tls.reset();
        ::close(socketFd);
        socketFd = -1;
    }
    return rc;
}

void STalk::setTlsOptions(const st_TlsOptions& options) {
    SMutexLocker hold(ringLock);
    tlsOptions = options;
}

st_TlsOptions STalk::getTlsOptions() const {
    SMutexLocker hold(ringLock);
    return tlsOptions;
}

int STalk::startTls(const char* host, const st_TlsOptions& options, float timeout) {
    tls = std::make_unique<STls>();
    std::string reason;
    int rc = tls->handshake(socketFd, host, options, timeout, reason);
    if (rc != 0) {
        SMutexLocker hold(ringLock);
        tlsError = failure = reason;
    }
    return rc;
}

std::string STalk::tlsFailure() const {
    SMutexLocker hold(ringLock);
    return tlsError;
}

std::string STalk::failureReason() const {
    SMutexLocker hold(ringLock);
    return failure;
}

int STalk::fail(int number, const std::string& reason) {
    SMutexLocker hold(ringLock);
    failure = reason;
    return number;
}

int STalk::failWithSystemError(int errorNumber) {
    const int number = errorNumber == ECONNREFUSED ? kErrRefused : ReadERRNO(errorNumber);
    return fail(number, std::strerror(errorNumber));
}

int STalk::setBlockingMode(bool blocking) {
    int flags = fcntl(socketFd, F_GETFL, 0);
    if (flags < 0) return 0;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socketFd, F_SETFL, flags) != 0) return ReadERRNO(errno);
    return 0;
}

// A socket without the options still works; it only notices a vanished peer later.
void STalk::setKeepAlive() {
    const int on = 1;
    ::setsockopt(socketFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
    ::setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
    ::setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    ::setsockopt(socketFd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedMs, sizeof kUnacknowledgedMs);
}

int STalk::createConnection(float timeout, const addrinfo& address) {
    if (::connect(socketFd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return failWithSystemError(errno);

    // poll rather than select: a host process may hand out descriptors above FD_SETSIZE.
    pollfd writable{socketFd, POLLOUT, 0};
    int ready = poll(&writable, 1, pollMilliseconds(timeout));
    if (ready < 0) return errno == EINTR ? kErrTimeOut : kErrWaitFailed;
    if (ready == 0) return kErrTimeOut;

    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return failWithSystemError(errno);
    // Here a refusal arrives as the pending error even on loopback; it is still a refusal.
    return pending == 0 ? 0 : failWithSystemError(pending);
}

int STalk::disconnect() {
    int result = endSession();
    call(callbackCopy(disconnectCallback), nullptr, 0);
    return result;
}

int STalk::endSession() {
    if (socketFd == -1) return 0;
    {
        SMutexLocker hold(ringLock);
        closing = true;
    }
    // The reader's blocked receive returns once the socket is shut down; only then is it closed.
    ::shutdown(socketFd, SHUT_RDWR);
    receiver.join();
    tls.reset();
    int result = ::close(socketFd) == 0 ? 0 : ReadERRNO(errno);
    socketFd = -1;
    SMutexLocker hold(ringLock);
    connected = false;
    closing = false;
    return result;
}

bool STalk::isConnected() const {
    SMutexLocker hold(ringLock);
    return connected;
}

bool STalk::ending() const {
    SMutexLocker hold(ringLock);
    return closing;
}

void* STalk::receiveMessages(void* session) {
    auto* talk = static_cast<STalk*>(session);
    if (!talk || talk->socketFd == -1) return nullptr;
    const int fd = talk->socketFd;
    char buffer[kChunkSize];
    for (;;) {
        int count = receive(*talk, fd, buffer, sizeof buffer);
        if (count < 0) continue;
        if (count == 0 || talk->addNewMessage(buffer, count) != 0) break;
    }
    talk->setDisconnected();
    return nullptr;
}

int STalk::receive(STalk& talk, int fd, char* buffer, int length) {
    if (!talk.tls) {
        ssize_t count = ::recv(fd, buffer, static_cast<std::size_t>(length), 0);
        if (count < 0 && errno == EINTR) return -1;
        if (count < 0) {
            const std::string reason = std::strerror(errno);
            SMutexLocker hold(talk.ringLock);
            talk.failure = reason;
        }
        return count < 0 ? 0 : static_cast<int>(count);
    }
    std::string reason;
    int count = talk.tls->read(buffer, length, reason);
    if (!reason.empty()) {
        SMutexLocker hold(talk.ringLock);
        talk.tlsError = talk.failure = reason;
    }
    return count;
}

int STalk::addNewMessage(const char* bytes, int length) {
    if (!bytes || length <= 0) return 0;
    char* copy = new char[length];
    std::memcpy(copy, bytes, length);

    int result = ringLock.lock();
    if (result != 0) {
        delete[] copy;
    } else {
        newestIndex = next(newestIndex);
        if (readIndex == newestIndex) readIndex = -1;
        if (replyMark == newestIndex) replyMark = -1;
        st_Message& slot = ring[newestIndex];
        delete[] slot.bytes;
        slot.bytes = copy;
        slot.length = static_cast<uint32_t>(length);
        slot.received = time(nullptr);
        ringLock.signal(kNewMessage);
        result = ringLock.unlock();
    }
    call(callbackCopy(newMsgCallback), bytes, length);
    return result;
}

void STalk::setDisconnected() {
    st_Callback callback, lost;
    {
        SMutexLocker hold(ringLock);
        connected = false;
        if (!closing) {
            callback = disconnectCallback;
            lost = lostCallback;
        }
        ringLock.signal(kNewMessage); // a waiting request learns that no reply can come
    }
    call(callback, nullptr, 0);
    call(lost, nullptr, 0);
}

int STalk::send(const char* bytes, std::size_t length) {
    {
        SMutexLocker hold(ringLock);
        if (!connected) return kErrNotConnected;
        if (!bytes || length == 0) return 0;
        replyMark = newestIndex;
    }
    return writeAll(bytes, length);
}

int STalk::writeAll(const char* bytes, std::size_t length) {
    if (tls) {
        int rc = tls->write(bytes, length);
        return rc == 0 || rc == STls::kTlsFailed ? rc : failWithSystemError(rc);
    }
    while (length > 0) {
        ssize_t written = ::send(socketFd, bytes, length, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return failWithSystemError(errno);
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

int STalk::waitForReply(const ReplyMatcher& isReply, float timeout, std::string& reply) {
    const timespec deadline = createTimeout(timeout);
    SMutexLocker hold(ringLock);
    if (hold.error() != 0) return hold.error();
    bool timedOut = false;
    for (;;) {
        if (findReply(isReply, reply)) return 0;
        if (!connected) return kErrNotConnected;
        if (timedOut) return kErrTimeOut;
        int rc = ringLock.waitUntil(kNewMessage, deadline);
        if (rc == kErrTimeOut)
            timedOut = true; // one last look: a chunk may have come with the deadline
        else if (rc != 0)
            return rc;
    }
}

bool STalk::findReply(const ReplyMatcher& isReply, std::string& reply) const {
    if (replyMark == -2 || newestIndex == -1 || replyMark == newestIndex) return false;
    int first = next(newestIndex); // the marked slot was overwritten: every stored chunk is newer
    bool startsMidLine = false;
    if (replyMark >= 0) {
        first = next(replyMark);
        const st_Message& marked = ring[replyMark];
        startsMidLine = marked.length > 0 && marked.bytes[marked.length - 1] != '\n';
    }
    std::string received;
    for (int i = first;; i = next(i)) {
        received.append(ring[i].bytes ? ring[i].bytes : "", ring[i].length);
        if (i == newestIndex) break;
    }
    return isReply(received, startsMidLine, reply);
}

void STalk::appendChunk(SString& text, const st_Message& slot) {
    text.append(slot.bytes, slot.length);
    if (!endsWithLineBreak(text)) text += '\n';
}

int STalk::copyNewMessages(SString& text) {
    SMutexLocker hold(ringLock);
    if (hold.error() != 0) return hold.error();
    // A log read before anything arrived leaves a read position but no newest chunk.
    if (readIndex == -1 || newestIndex == -1) return 0;
    SString messages;
    while (readIndex != newestIndex) {
        readIndex = next(readIndex);
        if (ring[readIndex].length > 0) appendChunk(messages, ring[readIndex]);
    }
    text = messages;
    return 0;
}

int STalk::getLog(SString& text) {
    SMutexLocker hold(ringLock);
    if (hold.error() != 0) return hold.error();
    SString log;
    int index = newestIndex;
    for (int visited = 0; visited < kRingSize; ++visited) {
        index = next(index);
        const st_Message& slot = ring[index];
        if (slot.length > 0) {
            char stamp[32];
            log += ctime_r(&slot.received, stamp);
            log += ' ';
            appendChunk(log, slot);
        }
        readIndex = index;
    }
    text = log;
    return 0;
}

void STalk::clearMessages() {
    SMutexLocker hold(ringLock);
    for (st_Message& slot : ring) {
        delete[] slot.bytes;
        slot.bytes = nullptr;
        slot.length = 0;
    }
}

int STalk::setNewMsgCallback(Callback function, void* context) {
    return setCallback(newMsgCallback, function, context);
}

int STalk::setConnectCallback(Callback function, void* context) {
    return setCallback(connectCallback, function, context);
}

int STalk::setDisconnectCallback(Callback function, void* context) {
    return setCallback(disconnectCallback, function, context);
}

int STalk::setLostCallback(Callback function, void* context) { return setCallback(lostCallback, function, context); }

int STalk::setCallback(st_Callback& slot, Callback function, void* context) {
    SMutexLocker hold(ringLock);
    slot.context = context;
    if (!function) return kErrWrongParameter;
    slot.function = function;
    return 0;
}

STalk::st_Callback STalk::callbackCopy(const st_Callback& slot) {
    SMutexLocker hold(ringLock);
    return slot;
}

void STalk::call(const st_Callback& callback, const char* data, int length) {
    if (callback.function) callback.function(data, length, callback.context);
}
