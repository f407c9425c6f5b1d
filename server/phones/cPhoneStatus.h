// Each phone's status as its checks and its answers to commands left it (ok, unreachable,
// credentials refused, or the HTTP status its check got), and the time of its last report. A
// change of status is logged once, as one line; a status that stays is not logged again.
//
// Threads: the phone-check thread records check outcomes; session threads record the login
// outcomes of commands, the reports of phones and read the table for /metrics. statusMutex guards
// the table; no log line is written and no phone is contacted under it.
#pragma once

#include "LogWriter.h"
#include "cBriefMutex.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

enum class ePhoneState { ok, unreachable, credentialsRefused, httpStatus };

struct st_PhoneCondition {
    ePhoneState state = ePhoneState::ok;
    int httpStatus = 0; // the check's status, for httpStatus

    bool operator==(const st_PhoneCondition& other) const = default;
    // "ok", "unreachable", "credentials refused" or "HTTP N".
    std::string text() const;
};

struct st_PhoneStatusRow {
    std::string extension;
    std::string address;
    std::optional<st_PhoneCondition> condition; // none before the phone's first check
    std::optional<double> lastReportSeconds;    // since the Unix epoch; none before its first report
};

class cPhoneStatus {
public:
    explicit cPhoneStatus(std::shared_ptr<LogWriter> log);

    // The outcome of a check or a command; when it changes the phone's status, logs
    // "Phone EXT " + why + "; status: " + the status. A phone's first status is logged unless ok.
    void set(const std::string& extension, const std::string& address, st_PhoneCondition condition,
             const std::string& why);
    // A connect that got through without telling anything about the login: it ends an unreachable
    // status, while a refusal that a request got stays until a request is taken.
    void setReachable(const std::string& extension, const std::string& address);
    // A request that the phone took: a refusal of its credentials is over.
    void setLoginTaken(const std::string& extension, const std::string& address);
    // The phone of extension sent a report at secondsSinceEpoch.
    void noteReport(const std::string& extension, double secondsSinceEpoch);

    // Every phone that has a status or a report, by extension.
    std::vector<st_PhoneStatusRow> rows() const;
    // The phone families of the /metrics page: telvina_phone_up, the time of the last report, and
    // the status by name (telvina_phone_status).
    std::string exposition() const;

private:
    // Puts condition in place when keep (given the current one) allows it; true when it changed.
    template <typename Keep>
    bool change(const std::string& extension, const std::string& address, const st_PhoneCondition& condition,
                Keep keep);

    const std::shared_ptr<LogWriter> log;
    mutable cBriefMutex statusMutex;
    std::map<std::string, st_PhoneStatusRow> table; // guarded by statusMutex
};

} // namespace telvina
