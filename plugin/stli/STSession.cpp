#include "STSession.h"

#include "SErrors.h"
#include "SUtils.h"
#include "Sockets.h"
#include "System.h"

#include <cerrno>
#include <cstring>

namespace telvina {

namespace {

constexpr uint16_t kNewMessage = 0;

// Keep-alive: the first probe after 10 idle seconds, then every 5, given up after 4 unanswered:
// a vanished peer is noticed within 30 seconds. Data left unacknowledged as long ends it too.
constexpr platform::st_KeepAlive kKeepAlive{10, 5, 4, 30000};

bool endsWithLineBreak(const SString& text) {
    return !text.empty() && (text[text.size() - 1] == '\r' || text[text.size() - 1] == '\n');
}

// The resolver's reason in words.
std::string resolverReason(int code, const platform::Addresses& addresses) {
    switch (ResolverError(code)) {
        case kErrUnknownHost:
            return "Unknown host";
        case kErrWrongParameter:
            return "Not a port number";
        default:
            return addresses.failure();
    }
}

// Milliseconds for poll; never negative, which poll would take as "no limit".
int pollMilliseconds(float seconds) {
    if (!(seconds > 0)) return 0;
    double ms = static_cast<double>(seconds) * 1000.0;
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

} // namespace

STSession::STSession() { ringLock.addCondition(kNewMessage); }

STSession::~STSession() {
    endSession();
    clearMessages();
}

int STSession::connect(const char* host, const char* service, float timeout) {
    if (!host || !service) return kErrWrongParameter;
    if (socket != platform::kNoSocket) disconnect();
    clearMessages();
    {
        SMutexLocker hold(ringLock);
        tlsError.clear();
        failure.clear();
    }
    platform::Addresses addresses;
    int rc = addresses.lookUp(host, service);
    if (rc != 0) return fail(ResolverError(rc), resolverReason(rc, addresses));
    return startSession(*addresses.first(), host, timeout);
}

int STSession::startSession(const addrinfo& address, const char* host, float timeout) {
    platform::OsError error;
    socket = platform::openSocket(address, error);
    if (socket == platform::kNoSocket) return failWithSystemError(error);
    platform::setKeepAlive(socket, kKeepAlive);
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
        platform::closeSocket(socket);
        socket = platform::kNoSocket;
    }
    return rc;
}

void STSession::setTlsOptions(const st_TlsOptions& options) {
    SMutexLocker hold(ringLock);
    tlsOptions = options;
}

st_TlsOptions STSession::getTlsOptions() const {
    SMutexLocker hold(ringLock);
    return tlsOptions;
}

int STSession::startTls(const char* host, const st_TlsOptions& options, float timeout) {
    tls = std::make_unique<STls>();
    std::string reason;
    int rc = tls->handshake(socket, host, options, timeout, reason);
    if (rc != 0) {
        SMutexLocker hold(ringLock);
        tlsError = failure = reason;
    }
    return rc;
}

std::string STSession::tlsFailure() const {
    SMutexLocker hold(ringLock);
    return tlsError;
}

std::string STSession::failureReason() const {
    SMutexLocker hold(ringLock);
    return failure;
}

int STSession::fail(int number, const std::string& reason) {
    SMutexLocker hold(ringLock);
    failure = reason;
    return number;
}

int STSession::failWithSystemError(const platform::OsError& error) {
    const int number = error.number() == ECONNREFUSED ? kErrRefused : ReadERRNO(error.number());
    return fail(number, error.reason());
}

int STSession::setBlockingMode(bool blocking) {
    const platform::OsError error = platform::setNonBlocking(socket, !blocking);
    return error ? ReadERRNO(error.number()) : 0;
}

int STSession::createConnection(float timeout, const addrinfo& address) {
    platform::OsError error = platform::startConnect(socket, address);
    if (!error) return 0;
    if (!error.connectGoesOn()) return failWithSystemError(error);

    switch (platform::waitForConnect(socket, pollMilliseconds(timeout), error)) {
        case platform::eWait::failed:
            return error.interrupted() ? kErrTimeOut : kErrWaitFailed;
        case platform::eWait::timedOut:
            return kErrTimeOut;
        case platform::eWait::ready:
            break;
    }
    // Here a refusal arrives as the pending error even on loopback; it is still a refusal.
    error = platform::connectOutcome(socket);
    return error ? failWithSystemError(error) : 0;
}

int STSession::disconnect() {
    int result = endSession();
    call(callbackCopy(disconnectCallback), nullptr, 0);
    return result;
}

int STSession::endSession() {
    if (socket == platform::kNoSocket) return 0;
    {
        SMutexLocker hold(ringLock);
        closing = true;
    }
    // The reader's blocked receive returns once the socket is shut down; only then is it closed.
    platform::shutdownSocket(socket);
    receiver.join();
    tls.reset();
    const platform::OsError closed = platform::closeSocket(socket);
    const int result = closed ? ReadERRNO(closed.number()) : 0;
    socket = platform::kNoSocket;
    SMutexLocker hold(ringLock);
    connected = false;
    closing = false;
    return result;
}

bool STSession::isConnected() const {
    SMutexLocker hold(ringLock);
    return connected;
}

bool STSession::ending() const {
    SMutexLocker hold(ringLock);
    return closing;
}

void* STSession::receiveMessages(void* argument) {
    auto* session = static_cast<STSession*>(argument);
    if (!session || session->socket == platform::kNoSocket) return nullptr;
    const platform::Socket socket = session->socket;
    char buffer[kChunkSize];
    for (;;) {
        int count = receive(*session, socket, buffer, sizeof buffer);
        if (count < 0) continue;
        if (count == 0 || session->addNewMessage(buffer, count) != 0) break;
    }
    session->setDisconnected();
    return nullptr;
}

int STSession::receive(STSession& session, platform::Socket socket, char* buffer, int length) {
    if (!session.tls) {
        platform::OsError error;
        const long count = platform::receiveSome(socket, buffer, static_cast<std::size_t>(length), error);
        if (count < 0 && error.interrupted()) return -1;
        if (count < 0) {
            const std::string reason = error.reason();
            SMutexLocker hold(session.ringLock);
            if (!session.closing) session.failure = reason; // not the end that disconnect makes
        }
        return count < 0 ? 0 : static_cast<int>(count);
    }
    std::string reason;
    int count = session.tls->read(buffer, length, reason);
    if (!reason.empty()) {
        SMutexLocker hold(session.ringLock);
        session.tlsError = session.failure = reason;
    }
    return count;
}

int STSession::addNewMessage(const char* bytes, int length) {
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

void STSession::setDisconnected() {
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

int STSession::send(const char* bytes, std::size_t length) {
    {
        SMutexLocker hold(ringLock);
        if (!connected) return kErrNotConnected;
        if (!bytes || length == 0) return 0;
        replyMark = newestIndex;
    }
    return writeAll(bytes, length);
}

int STSession::writeAll(const char* bytes, std::size_t length) {
    if (tls) {
        int rc = tls->write(bytes, length);
        return rc == 0 || rc == STls::kTlsFailed ? rc : failWithSystemError(platform::OsError::of(rc));
    }
    while (length > 0) {
        platform::OsError error;
        const long written = platform::sendSome(socket, bytes, length, error);
        if (written < 0) {
            if (error.interrupted()) continue;
            return failWithSystemError(error);
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

int STSession::waitForReply(const ReplyMatcher& isReply, float timeout, std::string& reply) {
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

bool STSession::findReply(const ReplyMatcher& isReply, std::string& reply) const {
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

void STSession::appendChunk(SString& text, const st_Message& slot) {
    text.append(slot.bytes, slot.length);
    if (!endsWithLineBreak(text)) text += '\n';
}

int STSession::copyNewMessages(SString& text) {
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

int STSession::getLog(SString& text) {
    SMutexLocker hold(ringLock);
    if (hold.error() != 0) return hold.error();
    SString log;
    int index = newestIndex;
    for (int visited = 0; visited < kRingSize; ++visited) {
        index = next(index);
        const st_Message& slot = ring[index];
        if (slot.length > 0) {
            log.append(platform::localTimeText(slot.received));
            log += ' ';
            appendChunk(log, slot);
        }
        readIndex = index;
    }
    text = log;
    return 0;
}

void STSession::clearMessages() {
    SMutexLocker hold(ringLock);
    for (st_Message& slot : ring) {
        delete[] slot.bytes;
        slot.bytes = nullptr;
        slot.length = 0;
    }
}

int STSession::setNewMsgCallback(Callback function, void* context) {
    return setCallback(newMsgCallback, function, context);
}

int STSession::setDisconnectCallback(Callback function, void* context) {
    return setCallback(disconnectCallback, function, context);
}

int STSession::setLostCallback(Callback function, void* context) {
    return setCallback(lostCallback, function, context);
}

int STSession::setCallback(st_Callback& slot, Callback function, void* context) {
    SMutexLocker hold(ringLock);
    slot.context = context;
    if (!function) return kErrWrongParameter;
    slot.function = function;
    return 0;
}

STSession::st_Callback STSession::callbackCopy(const st_Callback& slot) {
    SMutexLocker hold(ringLock);
    return slot;
}

void STSession::call(const st_Callback& callback, const char* data, int length) {
    if (callback.function) callback.function(data, length, callback.context);
}

} // namespace telvina
