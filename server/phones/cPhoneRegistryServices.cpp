// The service commands: each sends its request of the phone's definition and is answered once the
// phone's own report of that service confirms it (GenerateDigits once the phone has answered).
// A phone whose definition lacks the request is sent nothing.
#include "cPhoneRegistry.h"

#include "LogText.h"
#include "PhoneServices.h"

namespace telvina {

namespace {

using stli::eReplyCode;
using stli::replyLine;
using R = ePhoneRequest;

bool hasRequest(const st_PhoneSettings& phone, ePhoneRequest kind) {
    const st_HttpRequestOptions* request = phone.requestFor(kind);
    return request != nullptr && !request->method.empty();
}

// The values of the request's placeholders; nothing when the phone cannot forward calls of the
// type asked.
std::optional<st_RequestValues> valuesFor(const st_ServiceRequest& asked, const st_HttpRequestOptions& request) {
    st_RequestValues values{asked.number, asked.forwardingType, asked.digits};
    if (request.forwardingTypes.empty() || asked.forwardingType.empty()) return values;
    auto found = request.forwardingTypes.find(asked.forwardingType);
    if (found == request.forwardingTypes.end()) return std::nullopt;
    values.forwardingType = found->second;
    return values;
}

} // namespace

std::string cPhoneRegistry::answerServiceRequest(const std::string& line, cClientConnection* connection) {
    const std::vector<std::string> words = parseMessage(line);
    const st_ServiceParse parsed = parseServiceRequest(words);
    if (!parsed.request) return replyLine(parsed.refusal, words[0]);
    const st_ServiceRequest& asked = *parsed.request;
    if (!subscribers.isSubscribed(asked.extension, connection)) return replyLine(eReplyCode::noMonitor, asked.command);
    const std::optional<st_PhoneSettings> phone = findPhone(asked.extension);
    if (!phone) {
        log->write(eLogLevel::error, "Extension number not found", "Unknown");
        return replyLine(eReplyCode::unavailableRequest, asked.command);
    }
    if (asked.kind == R::consultationCall && !hasRequest(*phone, R::consultationCall))
        return consultByHoldAndDial(asked, *phone);
    if (!hasRequest(*phone, asked.kind)) return replyLine(eReplyCode::invalidDeviceFeature, asked.command);
    const st_HttpRequestOptions& request = *phone->requestFor(asked.kind);
    const std::optional<st_RequestValues> values = valuesFor(asked, request);
    if (!values) return replyLine(eReplyCode::invalidForwardingFeature, asked.command);
    if (doNotDisturbAlready(*phone, asked)) {
        log->write("[INFO] " + asked.command + " not sent: do-not-disturb is " +
                       std::string(asked.kind == R::doNotDisturbOn ? "on" : "off") +
                       " already, and the phone's key would turn it round",
                   phone->ipAddress);
        return replyLine(eReplyCode::success, asked.command);
    }
    if (asked.kind == R::generateDigits) return sendDigits(asked, *phone, request, *values);
    return runServiceRequest(asked, *phone, request, *values);
}

std::string cPhoneRegistry::runServiceRequest(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                                              const st_HttpRequestOptions& request, const st_RequestValues& values) {
    if (!waits.beginService(asked.extension, {asked.kind, asked.number, asked.forwardingType})) {
        log->write(eLogLevel::warning, "Another request is pending", phone.ipAddress);
        return replyLine(eReplyCode::pendingRequest, asked.command);
    }
    std::string reply = replyLine(eReplyCode::noDevice, asked.command);
    // The phone's answer does not decide the reply; only its report of the service does.
    if (contactPhone(asked.command, asked.extension, phone, request, asked.kind, values)) {
        const bool confirmed = waitForLoop(asked.extension, asked.kind, request.responseTimeout);
        // A consultation call is what a transfer of the held call then goes to.
        if (confirmed && asked.kind == R::consultationCall) waits.setTransferTarget(asked.extension, asked.number);
        reply = replyLine(confirmed ? eReplyCode::success : eReplyCode::unavailableRequest, asked.command);
    }
    waits.finish(asked.extension);
    return reply;
}

std::string cPhoneRegistry::sendDigits(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                                       const st_HttpRequestOptions& request, const st_RequestValues& values) {
    // Digits sent while another request waits could change what the phone then reports.
    if (!waits.begin(asked.extension)) {
        log->write(eLogLevel::warning, "Another request is pending", phone.ipAddress);
        return replyLine(eReplyCode::pendingRequest, asked.command);
    }
    const std::optional<bool> answered =
        contactPhone(asked.command, asked.extension, phone, request, asked.kind, values);
    waits.finish(asked.extension);
    if (!answered) return replyLine(eReplyCode::noDevice, asked.command);
    return replyLine(*answered ? eReplyCode::success : eReplyCode::unavailableRequest, asked.command);
}

std::string cPhoneRegistry::consultByHoldAndDial(const st_ServiceRequest& asked, const st_PhoneSettings& phone) {
    if (phone.holdCall.method.empty() || phone.makeCall.method.empty())
        return replyLine(eReplyCode::invalidDeviceFeature, asked.command);
    const eReplyCode held = runSimpleRequest(asked.extension, "", phone, phone.holdCall, R::holdCall);
    if (held != eReplyCode::success) return replyLine(held, asked.command);
    return replyLine(runSimpleRequest(asked.extension, asked.number, phone, phone.makeCall, R::makeCall),
                     asked.command);
}

bool cPhoneRegistry::doNotDisturbAlready(const st_PhoneSettings& phone, const st_ServiceRequest& asked) {
    if (asked.kind != R::doNotDisturbOn && asked.kind != R::doNotDisturbOff) return false;
    const st_HttpRequestOptions* on = phone.requestFor(R::doNotDisturbOn);
    const st_HttpRequestOptions* off = phone.requestFor(R::doNotDisturbOff);
    if (on == nullptr || off == nullptr || *on != *off) return false;
    return waits.doNotDisturb(asked.extension).value_or(false) == (asked.kind == R::doNotDisturbOn);
}

} // namespace telvina
