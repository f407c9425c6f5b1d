// Call control: the six requests, sent to the phone and answered once the phone confirms them by
// a notification, which meets the waiting request through the extension's atomic state and wakes
// it at once. The service commands go on to cPhoneRegistryServices.cpp.
#include "cPhoneRegistry.h"

#include "LogText.h"
#include "Metrics.h"
#include "PhoneReach.h"
#include "PhoneServices.h"

#include <chrono>

namespace telvina {

namespace {

using stli::eReplyCode;
using R = ePhoneRequest;

// A phone whose hold and retrieve are one key: which one it does depends on the call, so the server
// sends it only when its own record of the call says the key will do what was asked.
bool holdIsToggle(const st_PhoneSettings& phone) {
    return !phone.holdCall.method.empty() && phone.holdCall == phone.retrieveCall;
}

} // namespace

bool cPhoneRegistry::toggleWouldMisfire(const st_PhoneSettings& phone, const std::string& extension,
                                        ePhoneRequest kind) {
    if (!holdIsToggle(phone)) return false;
    // A held call with a consultation call dialled beside it: the key holds that one.
    const bool held = waits.held(extension);
    if (kind == R::retrieveCall) return !held;
    if (kind == R::holdCall) return held && waits.transferTarget(extension).empty();
    return false;
}

std::vector<std::string> cPhoneRegistry::parseMessage(const std::string& line) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t blank = line.find(' '); blank != std::string::npos; blank = line.find(' ', start)) {
        tokens.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    tokens.push_back(line.substr(start));
    std::string& last = tokens.back();
    if (last.size() >= 2) last.erase(last.size() - 2);
    return tokens;
}

std::optional<cPhoneRegistry::st_HttpRequestOptions> cPhoneRegistry::getOptions(const std::string& extension,
                                                                                ePhoneRequest kind) {
    if (!isSimpleRequest(kind)) return std::nullopt;
    std::optional<st_HttpRequestOptions> request = directory.findRequest(extension, kind);
    if (!request) {
        log->write(eLogLevel::error, "Extension number not found", "Unknown");
        return std::nullopt;
    }
    if (request->method.empty()) return std::nullopt;
    return request;
}

std::string cPhoneRegistry::processSimpleRequest(const std::string& line, cClientConnection* connection) {
    const auto started = std::chrono::steady_clock::now();
    const std::string command = line.substr(0, line.find_first_of(" \r\n"));
    const std::string reply =
        isServiceCommand(command) ? answerServiceRequest(line, connection) : answerSimpleRequest(line, connection);
    const auto waited = std::chrono::steady_clock::now() - started;
    metrics().countCallControl(command, reply, std::chrono::duration_cast<std::chrono::microseconds>(waited));
    return reply;
}

std::string cPhoneRegistry::answerSimpleRequest(const std::string& line, cClientConnection* connection) {
    const std::vector<std::string> tokens = parseMessage(line);
    const std::string& command = tokens[0];
    if (tokens.size() != 2 && tokens.size() != 3) return stli::replyLine(eReplyCode::invalidParameter, command);
    const std::string& extension = tokens[1];
    if (!subscribers.isSubscribed(extension, connection)) return stli::replyLine(eReplyCode::noMonitor, command);
    const ePhoneRequest kind = simpleRequestNamed(command);
    const std::optional<st_HttpRequestOptions> request = getOptions(extension, kind);
    const std::optional<st_PhoneSettings> phone = findPhone(extension);
    if (!request || !phone) return stli::replyLine(eReplyCode::unavailableRequest, command);
    const eReplyCode code = runSimpleRequest(extension, tokens.size() == 3 ? tokens[2] : "", *phone, *request, kind);
    return stli::replyLine(code, wordsOf(kind)->command);
}

stli::eReplyCode cPhoneRegistry::runSimpleRequest(const std::string& extension, const std::string& destination,
                                                  const st_PhoneSettings& phone, const st_HttpRequestOptions& request,
                                                  ePhoneRequest kind) {
    const std::string command(stli::commandWord(wordsOf(kind)->command));
    const bool dialsTransferTarget = kind == R::makeCall && waits.held(extension);
    if (toggleWouldMisfire(phone, extension, kind)) {
        log->write("[INFO] " + command + " not sent: the phone's hold key would do the opposite", phone.ipAddress);
        return eReplyCode::noCall;
    }
    if (!waits.begin(extension)) {
        log->write(eLogLevel::warning, "Another request is pending", phone.ipAddress);
        return eReplyCode::pendingRequest;
    }
    // The number a held call is to be transferred to holds while its MakeCall waits (the phone's
    // transfer report may be what confirms it) and is kept only once that MakeCall has succeeded.
    const std::string keptTarget = dialsTransferTarget ? waits.transferTarget(extension) : std::string();
    if (dialsTransferTarget) waits.setTransferTarget(extension, destination);
    const std::optional<bool> contacted = contactPhone(command, extension, phone, request, kind, {destination, "", ""});
    // The phone's answer does not decide the reply; only its confirming notification does.
    const eReplyCode code = contacted ? waitFor(extension, kind) : eReplyCode::noDevice;
    if (dialsTransferTarget && code != eReplyCode::success) waits.setTransferTarget(extension, keptTarget);
    waits.finish(extension);
    return code;
}

std::optional<bool> cPhoneRegistry::contactPhone(const std::string& command, const std::string& extension,
                                                 const st_PhoneSettings& phone, const st_HttpRequestOptions& request,
                                                 ePhoneRequest kind, const st_RequestValues& values) {
    try {
        cHttpExchange phoneConnection = connectionTo(phone);
        const bool answered = sendMessageToPhone(request, phoneConnection, phone, extension, kind, values);
        phoneConnection.safe_end();
        log->write("[INFO] Phone contacted for " + loggableInput(command), phone.ipAddress);
        return answered;
    } catch (const std::exception& error) {
        log->write("[ERROR] " + loggableInput(command) + " failed", "Unknown");
        log->write(eLogLevel::error, error.what(), "Unknown");
        return std::nullopt;
    }
}

stli::eReplyCode cPhoneRegistry::waitFor(const std::string& extension, ePhoneRequest kind) {
    const std::optional<st_HttpRequestOptions> request = directory.findRequest(extension, kind);
    if (!request) {
        waits.finish(extension);
        return eReplyCode::noDevice;
    }
    const st_PhoneRequestWords& words = *wordsOf(kind);
    const bool confirmed = waitForLoop(extension, words.confirmedBy, request->responseTimeout);
    if (!confirmed) logUnconfirmed(extension, words.command, request->responseTimeout);
    return confirmed ? eReplyCode::success : eReplyCode::unavailableRequest;
}

void cPhoneRegistry::logUnconfirmed(const std::string& extension, stli::eCommand command, uint32_t timeout) {
    const std::optional<st_PhoneSettings> phone = findPhone(extension);
    const std::string request = std::string(stli::commandWord(command)) + " " + extension;
    const std::string why = timeout == 0 ? " not confirmed: response_timeout is 0, so no confirmation is awaited"
                                         : " timed out: the phone did not confirm it within " +
                                               std::to_string(timeout) + " s (response_timeout)";
    log->write("[WARNING] " + request + why + "; answered " +
                   std::string(stli::replyCodeWord(eReplyCode::unavailableRequest)) + ".",
               phone ? phone->ipAddress : "Unknown");
}

} // namespace telvina
