// Monitoring: MonitorStart and MonitorResume with the phone's auto-configuration, MonitorStop,
// SnapshotDevice.
#include "cPhoneRegistry.h"

#include "LogText.h"
#include "PhoneReach.h"
#include "StliEvents.h"
#include "StliWords.h"

#include <charconv>
#include <stdexcept>

namespace telvina {

// Takes everything after the first blank and drops the last two bytes, so "MonitorStart 101" CR LF
// gives "101". The line must still carry its CR LF, because the two bytes are cut without a look
// at them. Later blanks stay in the result: "101 5" is one extension here. Fewer than two bytes
// after the blank give an empty extension.
std::string cPhoneRegistry::monitorExtension(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string rest = blank == std::string::npos ? line : line.substr(blank + 1);
    return rest.size() >= 2 ? rest.substr(0, rest.size() - 2) : "";
}

namespace {

using stli::eCommand;
using stli::eReplyCode;
using stli::replyLine;

struct st_ResumeRequest {
    std::string device;
    uint64_t after;
};

// "MonitorResume <device> <n>" CR LF; nothing when a word is missing or n is no decimal number.
std::optional<st_ResumeRequest> resumeRequestOf(const std::string& line) {
    const std::vector<std::string> words = cPhoneRegistry::parseMessage(line);
    if (words.size() != 3 || words[1].empty()) return std::nullopt;
    uint64_t after = 0;
    const std::string& number = words[2];
    // from_chars takes no sign or leading blank for an unsigned value and reports overflow as an
    // error. The check of end refuses trailing text: "42" passes, while "42x" stops at the x and
    // is refused.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), after);
    if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    return st_ResumeRequest{words[1], after};
}

// What a resumed client missed, each line in the form it asked for.
std::string replayTexts(const std::string& device, const std::string& kind, const st_Replay& replay,
                        const cClientConnection& client) {
    std::string texts;
    // The count of lost events goes ahead of the replayed ones, so that the client learns of the
    // gap before it reads the lines that follow it.
    if (replay.lost > 0)
        texts += stli::eventLine(stli::eEvent::eventsLost, {{stli::eField::device, device},
                                                            {stli::eField::lostCount, std::to_string(replay.lost)}}) +
                 "\r\n";
    // Each event goes out under the number it was recorded with. Taking a new one from
    // countEventLine, as a fresh report does, would give the same event a second number.
    for (const st_StoredEvent& event : replay.events)
        texts += eventTextsOf(device, event.line, cPhoneDirectory::st_EventCount{event.number, kind}).forClient(client);
    return texts;
}

} // namespace

std::optional<cPhoneRegistry::st_PhoneSettings> cPhoneRegistry::withReportAddress(const std::string& extension,
                                                                                  const st_PhoneSettings& phone) {
    // Settings that already hold what they need go back unchanged, without reachPhone being
    // called.
    if (!phone.needsServerAddress()) return phone;
    const st_PhoneReach reach = reachPhone(phone, *log);
    if (!reach.serverAddress) {
        log->write("[WARNING] Phone " + extension + " has no report address: " + reach.problem +
                       "; its auto-configuration is not sent.",
                   phone.ipAddress);
        return std::nullopt;
    }
    return keepReportAddress(extension, phone, *reach.serverAddress);
}

std::optional<cPhoneRegistry::st_PhoneSettings> cPhoneRegistry::keepReportAddress(const std::string& extension,
                                                                                  const st_PhoneSettings& phone,
                                                                                  const std::string& serverAddress) {
    std::optional<st_PhoneSettings> settings = readWithServerAddress(extension, phone, serverAddress, log);
    if (!settings) return std::nullopt;
    // The settings as first read go along with the new ones, so that an entry changed in the
    // meantime is not overwritten. The caller goes on with the new settings in either case.
    directory.replacePhoneIfUnchanged(extension, phone, *settings);
    log->write("[INFO] Phone " + extension + " reaches this server through " + serverAddress + ".", phone.ipAddress);
    return settings;
}

// Returns nothing on success and otherwise the finished reply line, which the callers pass on as
// it is. An extension that is not found and an exception both give noDevice; a missing report
// address or a failed request gives noConnection.
std::optional<std::string> cPhoneRegistry::contactForMonitoring(const std::string& extension, stli::eCommand command,
                                                                const std::string& clientAddress) {
    const std::optional<st_PhoneSettings> found = findPhone(extension);
    if (!found) {
        log->write("[ERROR] Extension number does not exist: " + loggableInput(extension), clientAddress);
        return replyLine(eReplyCode::noDevice, command);
    }
    try {
        const std::optional<st_PhoneSettings> phone = withReportAddress(extension, *found);
        if (!phone) return replyLine(eReplyCode::noConnection, command);
        cHttpExchange phoneConnection = connectionTo(*phone);
        // The requests share one connection and go out in list order. The first that gets no
        // answer, or a status other than 200, ends the loop; those already sent are not undone. An
        // empty list sends nothing and counts as success.
        for (const st_HttpRequestOptions& request : phone->actionList) {
            if (!sendMessageToPhone(request, phoneConnection, *phone, extension, ePhoneRequest::none, {})) {
                phoneConnection.safe_end();
                return replyLine(eReplyCode::noConnection, command);
            }
        }
        phoneConnection.safe_end();
        log->write("[INFO] Phone contacted for monitor start.", phone->ipAddress);
        return std::nullopt;
    } catch (const std::exception&) {
        // The library's text says nothing to an operator and is not for the log.
        log->write(
            "[ERROR] " + std::string(stli::commandWord(command)) + " for " + loggableInput(extension) + " failed.",
            clientAddress);
        return replyLine(eReplyCode::noDevice, command);
    }
}

std::string cPhoneRegistry::monitorStart(const std::string& line, cClientConnection* connection,
                                         const std::string& clientAddress) {
    const std::string extension = monitorExtension(line);
    if (std::optional<std::string> failure = contactForMonitoring(extension, eCommand::monitorStart, clientAddress))
        return *failure;
    // Subscribes only after the phone has taken its configuration, so a failed start leaves no new
    // subscription behind.
    setSubscriber(extension, connection);
    return replyLine(eReplyCode::success, eCommand::monitorStart);
}

std::string cPhoneRegistry::monitorResume(const std::string& line, cClientConnection* connection,
                                          const std::string& clientAddress) {
    const std::optional<st_ResumeRequest> request = resumeRequestOf(line);
    if (!request) return replyLine(eReplyCode::invalidParameter, eCommand::monitorResume);
    if (std::optional<std::string> failure =
            contactForMonitoring(request->device, eCommand::monitorResume, clientAddress))
        return *failure;
    // Looked up again because contactForMonitoring returns no settings and the directory may have
    // changed while the phone was contacted. An entry that is gone by now still gets its replay,
    // under unknownDeviceKind.
    const std::optional<st_PhoneSettings> phone = findPhone(request->device);
    const std::string kind = phone ? phone->kind : unknownDeviceKind;
    // Under the device's lock: no line of the device comes between the replay and the subscription.
    history.resume(request->device, request->after, cEventHistory::Clock::now(), [&](const st_Replay& replay) {
        // Queued before setSubscriber, so that the missed lines precede new ones. The connection
        // is dereferenced here and must not be null.
        if (const std::string texts = replayTexts(request->device, kind, replay, *connection); !texts.empty())
            connection->queue(texts);
        setSubscriber(request->device, connection);
    });
    return replyLine(eReplyCode::success, eCommand::monitorResume);
}

// Answers from the recorded history alone: the phone is not contacted and no subscription is made.
// A known device without calls gets just the success reply, an unknown one just noDevice.
std::string cPhoneRegistry::snapshotDevice(const std::string& line) const {
    const std::string device = monitorExtension(line);
    if (!findPhone(device)) return replyLine(eReplyCode::noDevice, eCommand::snapshotDevice);
    std::string texts;
    for (const st_CallSnapshot& call : history.snapshot(device))
        texts += stli::eventLine(stli::eEvent::snapshot, {{stli::eField::device, device},
                                                          {stli::eField::callState, call.state},
                                                          {stli::eField::localDevice, call.local},
                                                          {stli::eField::remoteDevice, call.remote}}) +
                 "\r\n";
    // The reply comes last in the same text, so a client that has read it holds all the snapshot
    // lines.
    return texts + replyLine(eReplyCode::success, eCommand::snapshotDevice);
}

std::string cPhoneRegistry::monitorStop(const std::string& line, cClientConnection* connection,
                                        const std::string& clientAddress) {
    const std::string extension = monitorExtension(line);
    // The directory is not consulted, so a configured phone also gets noDevice when there was no
    // subscription to remove. Nothing is sent to the phone, which keeps the configuration that
    // MonitorStart gave it.
    if (unsetSubscriber(extension, connection)) return replyLine(eReplyCode::success, eCommand::monitorStop);
    log->write("[ERROR] There was no subscriber with extension number: " + loggableInput(extension), clientAddress);
    return replyLine(eReplyCode::noDevice, eCommand::monitorStop);
}

} // namespace telvina
