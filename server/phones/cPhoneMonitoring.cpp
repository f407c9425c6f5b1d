// Monitoring: MonitorStart with the phone's auto-configuration, MonitorStop, and sending one
// request to a phone.
#include "cPhone.h"

#include "LogText.h"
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

// The first twelve bytes of the response, or fewer when the phone ends or fails before them.
std::string readStatusBytes(BIO* web) {
    std::string bytes;
    char buffer[12];
    while (web != nullptr && bytes.size() < sizeof buffer) {
        const int n = BIO_read(web, buffer, static_cast<int>(sizeof buffer - bytes.size()));
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

} // namespace

bool cPhone::sendMessageToPhone(const st_HttpRequestOptions& request, Openssl& connection, const std::string& host,
                                const std::string& extraHeaders, notifyEnum kind, const std::string& destination) {
    std::string target = request.resource;
    if (kind == notifyMakeCall) {
        const size_t at = target.find("$destinationNumber");
        if (at == std::string::npos) throw std::runtime_error("The makeCall resource holds no $destinationNumber");
        // Encoded, so that a dialled number cannot change the path, the query or the request lines.
        target.replace(at, std::string("$destinationNumber").size(), curl.curlEncode(destination));
    }
    const std::string headers =
        makeHeaders(host, request.method, target, extraHeaders, request.contentType, request.accept);
    const std::string body = makeBody(request.body);
    if (!connection.connect()) {
        connection.clear();
        log->write(Openssl::trimmedLog(connection.getLog()), host);
        return false;
    }
    // One write: a second small one would wait for the phone's delayed acknowledgement of the first.
    const bool written = connection.writeAll(headers + body);
    const std::string status = written ? readStatusBytes(connection.getWeb()) : "";
    connection.clear();
    if (!written) {
        log->write(Openssl::trimmedLog(connection.getLog()), host);
        return false;
    }
    if (status.size() < 12 || status.compare(9, 3, "200") != 0) {
        log->write("[WARNING] Response to message was not 200.", host);
        return false;
    }
    return true;
}

std::string cPhone::monitorStart(const std::string& line, cClientConnection* connection,
                                 const std::string& clientAddress) {
    const std::string extension = monitorExtension(line);
    const std::optional<st_PhoneSettings> phone = findPhone(extension);
    if (!phone) {
        log->write("[ERROR] Extension number does not exist: " + loggableInput(extension), clientAddress);
        return generateErrorMessage("NODEVICE", "MonitorStart");
    }
    try {
        Openssl phoneConnection = connectionTo(*phone);
        const std::string auth = setAuth(phone->username, phone->password);
        for (const st_HttpRequestOptions& request : phone->actionList) {
            if (!sendMessageToPhone(request, phoneConnection, phone->ipAddress, auth, notifyNone, "")) {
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

std::string cPhone::monitorStop(const std::string& line, cClientConnection* connection) {
    const std::string extension = monitorExtension(line);
    if (unsetSubscriber(extension, connection)) return generateErrorMessage("SUCCESS", "MonitorStop");
    log->write("[ERROR] There was no subscriber with extension number: " + loggableInput(extension), "-500");
    return generateErrorMessage("NODEVICE", "MonitorStop");
}
