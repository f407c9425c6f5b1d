// Monitoring: MonitorStart with the phone's auto-configuration, and MonitorStop.
#include "cPhone.h"

#include "LogText.h"
#include "PhoneReach.h"
#include "StliWords.h"

#include <stdexcept>

std::string cPhone::generateErrorMessage(const std::string& code, const std::string& command) {
    return stli::replyLine(code, command);
}

std::string cPhone::monitorExtension(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string rest = blank == std::string::npos ? line : line.substr(blank + 1);
    return rest.size() >= 2 ? rest.substr(0, rest.size() - 2) : "";
}

namespace {

Openssl connectionTo(const cPhone::st_PhoneSettings& phone) {
    return Openssl(phone.ipAddress, phone.port, phone.protocol, phone.sslVerificationFilename,
                   phone.sslVerificationPath, phone.minProtocolVersion, phone.verifyDepth);
}

} // namespace

std::optional<cPhone::st_PhoneSettings> cPhone::withReportAddress(const std::string& extension,
                                                                  const st_PhoneSettings& phone) {
    if (!phone.needsServerAddress()) return phone;
    const st_PhoneReach reach = reachPhone(phone, *log);
    if (!reach.serverAddress) {
        log->write("[WARNING] Phone " + extension + " has no report address: " + reach.problem +
                       "; its auto-configuration is not sent.",
                   phone.ipAddress);
        return std::nullopt;
    }
    std::optional<st_PhoneSettings> settings = readWithServerAddress(extension, phone, *reach.serverAddress, log);
    if (!settings) return std::nullopt;
    directory.replacePhoneIfUnchanged(extension, phone, *settings);
    log->write("[INFO] Phone " + extension + " reaches this server through " + *reach.serverAddress + ".",
               phone.ipAddress);
    return settings;
}

std::string cPhone::monitorStart(const std::string& line, cClientConnection* connection,
                                 const std::string& clientAddress) {
    const std::string extension = monitorExtension(line);
    const std::optional<st_PhoneSettings> found = findPhone(extension);
    if (!found) {
        log->write("[ERROR] Extension number does not exist: " + loggableInput(extension), clientAddress);
        return generateErrorMessage("NODEVICE", "MonitorStart");
    }
    try {
        const std::optional<st_PhoneSettings> phone = withReportAddress(extension, *found);
        if (!phone) return generateErrorMessage("NOCONNECTION", "MonitorStart");
        Openssl phoneConnection = connectionTo(*phone);
        for (const st_HttpRequestOptions& request : phone->actionList) {
            if (!sendMessageToPhone(request, phoneConnection, *phone, extension, notifyNone, "")) {
                phoneConnection.safe_end();
                return generateErrorMessage("NOCONNECTION", "MonitorStart");
            }
        }
        phoneConnection.safe_end();
        log->write("[INFO] Phone contacted for monitor start.", phone->ipAddress);
        setSubscriber(extension, connection);
        return generateErrorMessage("SUCCESS", "MonitorStart");
    } catch (const std::exception&) {
        // The library's text says nothing to an operator and is not for the log.
        log->write("[ERROR] MonitorStart for " + loggableInput(extension) + " failed.", clientAddress);
        return generateErrorMessage("NODEVICE", "MonitorStart");
    }
}

std::string cPhone::monitorStop(const std::string& line, cClientConnection* connection,
                                const std::string& clientAddress) {
    const std::string extension = monitorExtension(line);
    if (unsetSubscriber(extension, connection)) return generateErrorMessage("SUCCESS", "MonitorStop");
    log->write("[ERROR] There was no subscriber with extension number: " + loggableInput(extension), clientAddress);
    return generateErrorMessage("NODEVICE", "MonitorStop");
}
