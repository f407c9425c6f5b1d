#include "STPhone.h"

#include "SErrors.h"
#include "SUtils.h"

#include <vector>

namespace telvina {

namespace {

// The server did not answer in time, or the connection is gone: no further request gets an answer.
bool isSilence(int rc) { return rc == kErrTimeOut || rc == kErrNotConnected; }

bool holdsLineBreak(const SString& text) { return text.view().find_first_of("\r\n") != std::string_view::npos; }

// The word at the given position of a blank-separated line; empty when the line is shorter.
std::string_view word(std::string_view line, int index, bool& present) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        std::size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) {
            present = false;
            return {};
        }
        start = blank + 1;
    }
    present = true;
    return line.substr(start, line.find(' ', start) - start);
}

// The hello asks for numbered events, which a server that does not number them ignores.
constexpr std::string_view kHello = "STLI;EventNumbers=On\r\n";
constexpr std::string_view kEpochField = ";EventNumbers=";

// The epoch of a hello reply ("error_ind SUCCESS STLI;...;EventNumbers=<epoch>"); empty when the
// server numbers no events.
std::string epochOf(std::string_view reply) {
    const std::size_t at = reply.find(kEpochField);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = reply.substr(at + kEpochField.size());
    return std::string(rest.substr(0, rest.find_first_of("; ")));
}

} // namespace

STPhone::STPhone() : reconnector([this] { return reconnectOnce(); }) { session.setLostCallback(sessionLost, this); }

STPhone::~STPhone() {
    // The receive thread's dispatch works on the tables: stop it before they are destroyed.
    reconnector.stop();
    session.disconnect();
}

int STPhone::connect(const SString& host, const SString& port, float timeout) {
    reconnector.stop();
    std::lock_guard turn(sessionTurn);
    announcedUp = false; // the session this replaces ends by our hand, not by a loss
    {
        std::lock_guard hold(sharedLock);
        targetHost = host;
        targetPort = port;
        targetTimeout = timeout;
    }
    const int rc = openSession(host, port, timeout);
    if (rc == 0) {
        reconnector.start();
        connectionUp();
    }
    return rc;
}

void STPhone::connectionUp() {
    announcedUp = true;
    if (!session.isConnected()) sessionLost(nullptr, 0, this);
}

STPhone::st_EventHooks STPhone::hooks() const {
    std::lock_guard hold(sharedLock);
    return eventHooks;
}

bool STPhone::reconnectOnce() {
    std::string back;
    {
        std::lock_guard turn(sessionTurn);
        if (session.isConnected()) return true;
        SString host, port;
        float timeout = 0;
        {
            std::lock_guard hold(sharedLock);
            host = targetHost;
            port = targetPort;
            timeout = targetTimeout;
        }
        resuming = true;
        const int rc = openSession(host, port, timeout);
        resuming = false;
        if (rc != 0) {
            // The attempt's reason must not explain a later outcome of the host's own calls.
            std::lock_guard hold(failureLock);
            lastFailure = {};
            return false;
        }
        back = serverText();
    }
    const st_EventHooks hooksNow = hooks();
    if (hooksNow.serverReconnected) hooksNow.serverReconnected(back, hooksNow.context);
    // After the return is told: a loss already under way is told after it.
    connectionUp();
    return true;
}

int STPhone::sessionLost(const char*, int, void* context) {
    auto* phone = static_cast<STPhone*>(context);
    // The connection of a failed attempt was never up: its end is no news to the database.
    if (!phone->announcedUp.exchange(false)) return 0;
    const st_EventHooks hooksNow = phone->hooks();
    if (hooksNow.serverDisconnected) {
        std::string reason = phone->session.failureReason();
        if (reason.empty()) reason = "the server closed the connection";
        hooksNow.serverDisconnected(phone->serverText() + '\r' + reason, hooksNow.context);
    }
    phone->reconnector.connectionLost();
    return 0;
}

std::string STPhone::serverText() const {
    std::lock_guard hold(sharedLock);
    return targetHost.str() + '\r' + targetPort.str();
}

int STPhone::openSession(const SString& host, const SString& port, float timeout) {
    if (session.isConnected()) {
        int dropped = session.disconnect();
        fsleep(responseTimeout);
        if (dropped != 0) return dropped;
    }
    int rc = session.connect(host.c_str(), port.c_str(), timeout);
    fsleep(communicationDelay);
    if (rc != 0) return fail(rc, session.failureReason());
    std::string helloAnswer;
    int hello = sendLine(static_cast<int>(Command::hello), std::string(kHello), &helloAnswer);
    if (hello == 0) {
        // Numbers of another epoch count from a start of the server that came after them.
        const std::string epoch = epochOf(helloAnswer);
        if (epoch.empty() || epoch != serverEpoch) devices.forgetNumbers();
        serverEpoch = epoch;
        monitorAgain();
        return 0;
    }
    // A session whose hello failed serves no request: the next call fails at once, not after a wait.
    session.disconnect();
    return helloFailed(hello);
}

int STPhone::helloFailed(int hello) {
    // A server that refuses our certificate says so only after our side of the handshake.
    if (!session.tlsFailure().empty()) return fail(STls::kTlsFailed, session.tlsFailure());
    switch (hello) {
        case kErrLinkOutOfService: // the server's answer to plain STLI where it wants TLS
            return fail(hello, session.getTlsOptions().enabled ? std::string()
                                                               : "the server refuses plain connections: use TLS");
        case kErrNotConnected:
            // An address outside the server's allow-list is closed without a word.
            return fail(hello,
                        "the server closed the connection without answering the hello (is this address "
                        "allowed to connect?)");
        case kErrTimeOut:
            return fail(hello, "the server did not answer the hello in time");
        default:
            return hello;
    }
}

int STPhone::fail(int number, std::string reason) {
    std::lock_guard hold(failureLock);
    lastFailure = {number, std::move(reason)};
    return number;
}

std::string STPhone::takeFailureReason(int number) {
    std::lock_guard hold(failureLock);
    st_Failure taken = std::move(lastFailure);
    lastFailure = {};
    return taken.number == number ? taken.reason : std::string();
}

void STPhone::monitorAgain() {
    for (const std::string& device : devices.devices()) {
        if (!serverEpoch.empty()) {
            // The events missed while apart arrive before the reply and run their scripts; the
            // device keeps the call state they leave.
            const std::string resume = device + ' ' + std::to_string(devices.lastNumber(device));
            if (sendSTLIWaitReply(Command::monitorResume, SString(resume)) == 0)
                askSnapshot(device);
            else
                devices.remove(device);
            continue;
        }
        int rc = sendSTLIWaitReply(Command::monitorStart, SString(device));
        if (rc == 0 || rc == kErrNoMultipleInstance)
            devices.add(device);
        else
            devices.remove(device);
    }
}

void STPhone::askSnapshot(const std::string& device) {
    if (!serverEpoch.empty()) sendSTLIWaitReply(Command::snapshotDevice, SString(device));
}

int STPhone::disconnect() {
    reconnector.stop();
    std::lock_guard turn(sessionTurn);
    announcedUp = false;
    if (!session.isConnected()) return session.disconnect();
    const int stopped = stopAllMonitoring();
    // A flood of lines for slow patterns would otherwise keep the dispatch's lock from the host.
    leaving = true;
    const st_EventHooks hooksNow = hooks();
    if (hooksNow.clearScripts) hooksNow.clearScripts(hooksNow.context);
    // A server that stopped answering is not waited for again.
    if (!isSilence(stopped)) sendSTLIWaitReply(Command::bye, SString());
    // The session ends here, whatever the server answered or did not: the host must not find it
    // still open because the server is slow to close, or never does.
    const int closed = session.disconnect();
    leaving = false;
    return closed;
}

int STPhone::monitorPhone(const SString& device) {
    if (holdsLineBreak(device)) return kErrWrongParameter;
    const auto turn = hostTurn();
    if (!turn) return kErrNotConnected;
    if (devices.contains(device.str())) return 0;
    int rc = sendSTLIWaitReply(Command::monitorStart, device);
    if (rc != 0 && rc != kErrNoMultipleInstance) return rc;
    devices.add(device.str());
    // A call that began before monitoring runs its scripts from the snapshot; a failure of the
    // snapshot leaves the monitoring as it is.
    askSnapshot(device.str());
    return 0;
}

int STPhone::stopAllMonitoring() {
    const auto turn = hostTurn();
    if (!turn) return kErrNotConnected;
    int rc = 0;
    for (const std::string& device : devices.devices()) {
        rc = sendSTLIWaitReply(Command::monitorStop, SString(device));
        if (isSilence(rc)) break; // each further request would wait as long for nothing
    }
    devices.clear();
    return rc;
}

int STPhone::dial(const SString& device, const SString& number) {
    // An empty number would make the phone dial nothing at all.
    return requestWithArgument(Command::makeCall, device, number);
}

int STPhone::monitoredRequest(Command command, const SString& device, const SString& arguments) {
    if (holdsLineBreak(device) || holdsLineBreak(arguments)) return kErrWrongParameter;
    const auto turn = hostTurn();
    if (!turn) return kErrNotConnected;
    int rc = monitorPhone(device);
    if (rc != 0) return rc;
    if (arguments.empty()) return sendSTLIWaitReply(command, device);
    SString line(device);
    line += ' ';
    line += arguments;
    return sendSTLIWaitReply(command, line);
}

int STPhone::requestWithArgument(Command command, const SString& device, const SString& argument) {
    if (argument.empty()) return kErrWrongParameter;
    return monitoredRequest(command, device, argument);
}

int STPhone::consult(const SString& device, const SString& number) {
    return requestWithArgument(Command::consultationCall, device, number);
}

int STPhone::alternate(const SString& device) { return monitoredRequest(Command::alternateCall, device, {}); }

int STPhone::reconnectCall(const SString& device) { return monitoredRequest(Command::reconnectCall, device, {}); }

int STPhone::conference(const SString& device) { return monitoredRequest(Command::conferenceCall, device, {}); }

int STPhone::transfer(const SString& device, const SString& number) {
    return requestWithArgument(Command::singleStepTransfer, device, number);
}

int STPhone::deflect(const SString& device, const SString& number) {
    return requestWithArgument(Command::deflectCall, device, number);
}

int STPhone::setDoNotDisturb(const SString& device, bool on) {
    return monitoredRequest(Command::setDoNotDisturb, device, SString(on ? "on" : "off"));
}

int STPhone::setForwarding(const SString& device, const SString& type, const SString& number) {
    if (type.empty()) return kErrWrongParameter;
    SString arguments(type);
    arguments += ' ';
    arguments += number.empty() ? SString("off") : number;
    return monitoredRequest(Command::setForwarding, device, arguments);
}

int STPhone::sendDigits(const SString& device, const SString& digits) {
    return requestWithArgument(Command::generateDigits, device, digits);
}

int STPhone::answer(const SString& device) { return sendSTLIWaitReply(Command::answerCall, device); }

int STPhone::reject(const SString& device) {
    // Clearing the connection ends an offered call on the phones the server drives.
    return sendSTLIWaitReply(Command::clearConnection, device);
}

int STPhone::hangup(const SString& device) { return sendSTLIWaitReply(Command::clearConnection, device); }

int STPhone::rawCommand(const SString& text) {
    const auto turn = hostTurn();
    if (!turn || !session.isConnected()) return kErrNotConnected;
    if (holdsLineBreak(text)) return kErrWrongParameter;
    return sendLine(kAnyReply, text.str() + "\r\n");
}

int STPhone::sendSTLIWaitReply(Command command, const SString& argument) {
    const auto turn = hostTurn();
    if (!turn || !session.isConnected()) return kErrNotConnected;
    if (holdsLineBreak(argument)) return kErrWrongParameter;
    std::string line(stli::commandWord(command));
    if (!argument.empty()) line += ' ' + argument.str();
    return sendLine(static_cast<int>(command), line.append(stli::lineEnd));
}

int STPhone::sendLine(int expected, const std::string& line, std::string* reply) {
    int rc = session.send(line.data(), line.size());
    if (rc != 0) return rc == kErrNotConnected ? rc : fail(rc, session.failureReason());
    return waitAndCheckReply(expected, responseTimeout, reply);
}

int STPhone::waitAndCheckReply(int expected, float seconds, std::string* replyOut) {
    std::string reply;
    int rc = session.waitForReply(
        [expected](std::string_view received, bool startsMidLine, std::string& line) {
            return findReplyLine(expected, received, startsMidLine, line);
        },
        seconds, reply);
    if (rc != 0) return rc;
    if (replyOut != nullptr) *replyOut = reply;
    bool present = false;
    std::string_view code = word(reply, 1, present);
    return present ? readErrorMsg(code) : kErrSTLIUnknown;
}

bool STPhone::findReplyLine(int expected, std::string_view received, bool startsMidLine, std::string& reply) {
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        std::size_t end = received.find('\n', start);
        if (end == std::string_view::npos) return false; // the rest is not a whole line yet
        std::string_view line = received.substr(start, end - start);
        start = end + 1;
        if (first && startsMidLine) continue; // the tail of a line that began before the request
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (isReplyTo(expected, line)) {
            reply.assign(line);
            return true;
        }
    }
}

bool STPhone::isReplyTo(int expected, std::string_view line) {
    bool present = false;
    if (word(line, 0, present) != stli::replyWord) return false;
    if (expected == kAnyReply) return true;
    // The third word names the command answered; a reply naming another one is a late answer to
    // an earlier request that timed out.
    std::string_view answered = word(line, 2, present);
    if (!present || answered.empty() || answered == stli::unknownCommandWord) return true;
    const std::string_view command = stli::commandWord(static_cast<Command>(expected));
    if (static_cast<Command>(expected) == Command::hello)
        return answered.substr(0, command.size()) == command; // "STLI;Version=1;..."
    return answered == command;
}

int STPhone::readErrorMsg(std::string_view word) { return ReplyCodeError(word); }

SString STPhone::logText() {
    SString text;
    session.getLog(text);
    return text;
}

SString STPhone::newMessagesText() {
    SString text;
    session.copyNewMessages(text);
    return text;
}

SString STPhone::monitoredDevicesText() {
    SString text;
    for (const std::string& device : devices.devices()) {
        text += std::string_view(device);
        text.addLineBreak(SString::kCR);
    }
    return text;
}

int STPhone::setResponseTimeout(float seconds) {
    responseTimeout = seconds;
    return 0;
}

int STPhone::setCommunicationDelay(float seconds) {
    communicationDelay = seconds;
    return 0;
}

void STPhone::setEventHooks(const st_EventHooks& hooks) {
    {
        std::lock_guard hold(sharedLock);
        eventHooks = hooks;
    }
    session.setNewMsgCallback(hooks.newMessage, hooks.context);
    session.setDisconnectCallback(hooks.connectionLost, hooks.context);
}

} // namespace telvina
