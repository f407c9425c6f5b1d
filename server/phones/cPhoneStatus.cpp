#include "cPhoneStatus.h"

#include "Exposition.h"

#include <utility>

namespace telvina {

std::string st_PhoneCondition::text() const {
    switch (state) {
        case ePhoneState::ok:
            return "ok";
        case ePhoneState::unreachable:
            return "unreachable";
        case ePhoneState::credentialsRefused:
            return "credentials refused";
        case ePhoneState::httpStatus:
            break;
    }
    return "HTTP " + std::to_string(httpStatus);
}

cPhoneStatus::cPhoneStatus(std::shared_ptr<LogWriter> writer) : log(std::move(writer)) {}

template <typename Keep>
bool cPhoneStatus::change(const std::string& extension, const std::string& address, const st_PhoneCondition& condition,
                          Keep keep) {
    std::lock_guard lock(statusMutex);
    st_PhoneStatusRow& row = table[extension];
    row.extension = extension;
    row.address = address;
    const std::optional<st_PhoneCondition> before = row.condition;
    if (before == condition || (before && keep(*before))) return false;
    row.condition = condition;
    // A phone that is ok from its first check on was said to be set up already.
    return before || condition.state != ePhoneState::ok;
}

void cPhoneStatus::set(const std::string& extension, const std::string& address, st_PhoneCondition condition,
                       const std::string& why) {
    if (!change(extension, address, condition, [](const st_PhoneCondition&) { return false; })) return;
    const char* level = condition.state == ePhoneState::ok ? "[INFO] " : "[WARNING] ";
    log->write(level + ("Phone " + extension + " ") + why + "; status: " + condition.text(), address);
}

void cPhoneStatus::setReachable(const std::string& extension, const std::string& address) {
    if (!change(extension, address, {},
                [](const st_PhoneCondition& current) { return current.state == ePhoneState::credentialsRefused; }))
        return;
    log->write("[INFO] Phone " + extension + " can be reached again; status: ok", address);
}

void cPhoneStatus::setLoginTaken(const std::string& extension, const std::string& address) {
    if (!change(extension, address, {},
                [](const st_PhoneCondition& current) { return current.state != ePhoneState::credentialsRefused; }))
        return;
    log->write("[INFO] Phone " + extension + " takes its login again; status: ok", address);
}

void cPhoneStatus::noteReport(const std::string& extension, double secondsSinceEpoch) {
    std::lock_guard lock(statusMutex);
    st_PhoneStatusRow& row = table[extension];
    row.extension = extension;
    row.lastReportSeconds = secondsSinceEpoch;
}

std::vector<st_PhoneStatusRow> cPhoneStatus::rows() const {
    std::lock_guard lock(statusMutex);
    std::vector<st_PhoneStatusRow> copy;
    copy.reserve(table.size());
    for (const auto& [extension, row] : table) copy.push_back(row);
    return copy;
}

std::string cPhoneStatus::exposition() const {
    std::vector<std::pair<std::string, double>> up, lastReport, status;
    for (const st_PhoneStatusRow& row : rows()) {
        const std::string extension = cExposition::label("extension", row.extension);
        lastReport.emplace_back(extension, row.lastReportSeconds.value_or(0));
        if (!row.condition) continue;
        up.emplace_back(extension, row.condition->state == ePhoneState::ok ? 1 : 0);
        status.emplace_back(extension + "," + cExposition::label("address", row.address) + "," +
                                cExposition::label("status", row.condition->text()),
                            1);
    }
    return cExposition::gaugeFamily("telvina_phone_up", "1 when the phone's last check and commands found it ok.", up) +
           cExposition::gaugeFamily("telvina_phone_last_report_timestamp_seconds",
                                    "Time of the phone's last report since the Unix epoch in seconds; 0: none yet.",
                                    lastReport) +
           cExposition::gaugeFamily("telvina_phone_status",
                                    "The phone's status by name: ok, unreachable, credentials refused or HTTP N.",
                                    status);
}

} // namespace telvina
