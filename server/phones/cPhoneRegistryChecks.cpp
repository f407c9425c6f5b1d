// Phone checks: whether each phone can be reached and takes its check request with its login,
// which sets its status; a phone reached again gets the report address it lacked.
#include "cPhoneRegistry.h"

#include "PhoneReach.h"

#include <exception>

namespace telvina {

void cPhoneRegistry::checkPhone(const std::string& extension) {
    std::optional<st_PhoneSettings> phone = findPhone(extension);
    if (!phone) return;
    const std::string& address = phone->ipAddress;
    const st_PhoneReach reach = reachPhone(*phone, *log);
    if (!reach.reached) {
        statuses.set(extension, address, {ePhoneState::unreachable, 0},
                     "cannot be reached at " + address + " port " + phone->port + ": " + reach.problem);
        return;
    }
    if (phone->needsServerAddress() && reach.serverAddress) {
        if (std::optional<st_PhoneSettings> settings = keepReportAddress(extension, *phone, *reach.serverAddress))
            phone = std::move(settings);
    }
    if (phone->check.method.empty()) {
        statuses.setReachable(extension, address);
        return;
    }
    cHttpExchange connection = connectionTo(*phone);
    const std::optional<int> status =
        requestStatus(phone->check, connection, *phone, extension, ePhoneRequest::none, {});
    connection.safe_end();
    if (!status) {
        statuses.set(extension, address, {ePhoneState::unreachable, 0}, "did not take its check request");
    } else if (*status == 200) {
        statuses.set(extension, address, {ePhoneState::ok, 0}, "answers its check");
    } else if (*status != 401 && *status != 403) { // a refused login set the status already
        statuses.set(extension, address, {ePhoneState::httpStatus, *status},
                     "answered its check with HTTP " + std::to_string(*status));
    }
}

void cPhoneRegistry::checkPhones() {
    for (const std::string& extension : directory.extensions()) {
        try {
            checkPhone(extension);
        } catch (const std::exception& error) {
            log->write("[ERROR] Checking phone " + extension + " failed: " + error.what(), "");
        }
    }
}

} // namespace telvina
