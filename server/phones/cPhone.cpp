#include "cPhone.h"

// Placeholder: replaced by the phone registry.
bool cPhone::st_HttpRequestOptions::operator!=(const st_HttpRequestOptions&) const { return false; }
bool cPhone::st_PhoneSettings::operator!=(const st_PhoneSettings*) const { return false; }
bool cPhone::st_PhoneSettings::compareActionList(const std::vector<st_HttpRequestOptions>&) const { return true; }
bool cPhone::Builder::setPhone(const std::shared_ptr<cProvider>&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::string&, int32_t, int32_t) { return false; }
bool cPhone::Builder::configChecker(const std::shared_ptr<cProvider>&, const std::string&, const Json::Value&,
                                    const std::string&) { return true; }
std::unique_ptr<cPhone> cPhone::Builder::build(const std::shared_ptr<cProvider>&, const std::string&) {
    return std::make_unique<cPhone>(phones);
}
cPhone::cPhone(PhoneTable table) : phones(std::move(table)) {}
std::string cPhone::monitorStart(const std::shared_ptr<cProvider>&, const std::string&, cClientConnection*) {
    return generateErrorMessage("NODEVICE", "MonitorStart");
}
std::string cPhone::monitorStop(const std::shared_ptr<cProvider>&, const std::string&, cClientConnection*) {
    return generateErrorMessage("NODEVICE", "MonitorStop");
}
void cPhone::setSubscriber(const std::string&, cClientConnection*) {}
bool cPhone::unsetSubscriber(const std::string&, cClientConnection*) { return false; }
std::vector<std::string> cPhone::getExtensions(cClientConnection*) { return {}; }
std::string cPhone::generateErrorMessage(const std::string& code, const std::string& command) {
    return "error_ind " + code + " " + command + "\r\n";
}
bool cPhone::sendMessageToPhone(const std::shared_ptr<cProvider>&, const st_HttpRequestOptions&, Openssl&,
                                const std::string&, const std::string&, notifyEnum, const std::string&) {
    return false;
}
std::string cPhone::processSimpleRequest(const std::shared_ptr<cProvider>&, const std::string&, cClientConnection*) {
    return generateErrorMessage("NODEVICE", "Unknown");
}
std::vector<std::string> cPhone::parseMessage(const std::string&) { return {}; }
notifyEnum cPhone::getNotificationCase(const std::string&) { return notifyNone; }
void cPhone::setNotificationAfterWait(const std::string&, notifyEnum) {}
void cPhone::parseAndSend(const std::shared_ptr<cProvider>&, const std::string&, const std::string&) {}
void cPhone::sendMessageToClient(const std::shared_ptr<cProvider>&, const std::string&, const std::string&) {}
std::string cPhone::removeSipAddress(const std::string& value) { return value; }
std::optional<cPhone::st_PhoneSettings> cPhone::findPhone(const std::string&) const { return std::nullopt; }
void cPhone::replacePhone(const std::string&, const st_PhoneSettings&) {}
bool handlePhonesSetup(const std::vector<std::string>&, cPhone::Builder&, const std::string&, Config&,
                       const std::shared_ptr<cProvider>&, std::string&) { return true; }
std::vector<std::string> readAndSetPhone(const std::string&, const std::string&, const std::string&, const Config&,
                                         std::map<std::string, std::string>&) { return {}; }
std::optional<std::string> getServerIpAddress(const std::shared_ptr<cProvider>&, const cPhone::st_PhoneSettings&) {
    return std::nullopt;
}
