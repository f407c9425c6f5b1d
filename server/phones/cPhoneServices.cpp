// The service commands: each sends its request of the phone's definition and is answered once the
// phone's own report of that service confirms it (GenerateDigits once the phone has answered).
// A phone whose definition lacks the request is sent nothing.
#include "cPhone.h"

#include "LogText.h"
#include "PhoneServices.h"

namespace {

using stli::eReplyCode;

std::string replyOf(eReplyCode code, const std::string& command) {
    return cPhone::generateErrorMessage(std::string(stli::replyCodeWord(code)), command);
}

// The code word of a reply line ("SUCCESS" of "error_ind SUCCESS HoldCall").
std::string codeOf(const std::string& reply) {
    const size_t start = reply.find(' ') + 1;
    return reply.substr(start, reply.find(' ', start) - start);
}

bool hasRequest(const st_PhoneSettings& phone, notifyEnum kind) {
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

std::string cPhone::answerServiceRequest(const std::string& line, cClientConnection* connection) {
    const std::vector<std::string> words = parseMessage(line);
    const st_ServiceParse parsed = parseServiceRequest(words);
    if (!parsed.request) return replyOf(parsed.refusal, words[0]);
    const st_ServiceRequest& asked = *parsed.request;
    if (!subscribers.isSubscribed(asked.extension, connection)) return replyOf(eReplyCode::noMonitor, asked.command);
    const std::optional<st_PhoneSettings> phone = findPhone(asked.extension);
    if (!phone) {
        log->write(eLogLevel::error, "Extension number not found", "Unknown");
        return replyOf(eReplyCode::unavailableRequest, asked.command);
    }
    if (asked.kind == notifyConsultationCall && !hasRequest(*phone, notifyConsultationCall))
        return consultByHoldAndDial(asked, *phone);
    if (!hasRequest(*phone, asked.kind)) return replyOf(eReplyCode::invalidDeviceFeature, asked.command);
    const st_HttpRequestOptions& request = *phone->requestFor(asked.kind);
    const std::optional<st_RequestValues> values = valuesFor(asked, request);
    if (!values) return replyOf(eReplyCode::invalidForwardingFeature, asked.command);
    if (doNotDisturbAlready(*phone, asked)) {
        log->write("[INFO] SetDoNotDisturb not sent: do-not-disturb is " +
                       std::string(asked.kind == notifyDoNotDisturbOn ? "on" : "off") +
                       " already, and the phone's key would turn it round",
                   phone->ipAddress);
        return replyOf(eReplyCode::success, asked.command);
    }
    if (asked.kind == notifyGenerateDigits) return sendDigits(asked, *phone, request, *values);
    return runServiceRequest(asked, *phone, request, *values);
}

std::string cPhone::runServiceRequest(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                                      const st_HttpRequestOptions& request, const st_RequestValues& values) {
    if (!waits.beginService(asked.extension, {asked.kind, asked.number, asked.forwardingType})) {
        log->write(eLogLevel::warning, "Another request is pending", phone.ipAddress);
        return replyOf(eReplyCode::pendingRequest, asked.command);
    }
    std::string reply = replyOf(eReplyCode::noDevice, asked.command);
    // The phone's answer does not decide the reply; only its report of the service does.
    if (contactPhone(asked.command, asked.extension, phone, request, asked.kind, values)) {
        const bool confirmed = waitForLoop(asked.extension, asked.kind, request.responseTimeout);
        // A consultation call is what a transfer of the held call then goes to.
        if (confirmed && asked.kind == notifyConsultationCall) waits.setTransferTarget(asked.extension, asked.number);
        reply = replyOf(confirmed ? eReplyCode::success : eReplyCode::unavailableRequest, asked.command);
    }
    waits.finish(asked.extension);
    return reply;
}

std::string cPhone::sendDigits(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                               const st_HttpRequestOptions& request, const st_RequestValues& values) {
    // Digits sent while another request waits could change what the phone then reports.
    if (!waits.begin(asked.extension)) {
        log->write(eLogLevel::warning, "Another request is pending", phone.ipAddress);
        return replyOf(eReplyCode::pendingRequest, asked.command);
    }
    const std::optional<bool> answered =
        contactPhone(asked.command, asked.extension, phone, request, asked.kind, values);
    waits.finish(asked.extension);
    if (!answered) return replyOf(eReplyCode::noDevice, asked.command);
    return replyOf(*answered ? eReplyCode::success : eReplyCode::unavailableRequest, asked.command);
}

std::string cPhone::consultByHoldAndDial(const st_ServiceRequest& asked, const st_PhoneSettings& phone) {
    if (phone.holdCall.method.empty() || phone.makeCall.method.empty())
        return replyOf(eReplyCode::invalidDeviceFeature, asked.command);
    const std::string held = runSimpleRequest("HoldCall", asked.extension, "", phone, phone.holdCall, notifyHoldCall);
    if (codeOf(held) != stli::replyCodeWord(eReplyCode::success))
        return generateErrorMessage(codeOf(held), asked.command);
    const std::string dialled =
        runSimpleRequest("MakeCall", asked.extension, asked.number, phone, phone.makeCall, notifyMakeCall);
    return generateErrorMessage(codeOf(dialled), asked.command);
}

bool cPhone::doNotDisturbAlready(const st_PhoneSettings& phone, const st_ServiceRequest& asked) {
    if (asked.kind != notifyDoNotDisturbOn && asked.kind != notifyDoNotDisturbOff) return false;
    const st_HttpRequestOptions* on = phone.requestFor(notifyDoNotDisturbOn);
    const st_HttpRequestOptions* off = phone.requestFor(notifyDoNotDisturbOff);
    if (on == nullptr || off == nullptr || *on != *off) return false;
    return waits.doNotDisturb(asked.extension).value_or(false) == (asked.kind == notifyDoNotDisturbOn);
}
