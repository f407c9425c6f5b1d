// The phone registry: a facade over the parts that each do one job. The phone directory
// (cPhoneDirectory) holds the phones' settings from their entries and definition files (read by
// the Builder and handlePhonesSetup); the subscriber table (cSubscriberTable) holds the monitoring
// clients and fans event lines out to them; the call-control waits (cCallControlWaits) hold each
// extension's request state and transfer facts; phoneEventOf (PhoneEvents.h) turns a notification
// into its event line; the event history (cEventHistory) keeps each phone's recent lines and calls. cPhone itself runs
// monitoring, call control and notifications over them.
//
// Threads: session threads call monitorStart/monitorStop/processSimpleRequest/parseAndSend/
// getExtensions/unsetSubscriber concurrently, and a MonitorStart may keep the report address it
// learnt in the directory; the watcher thread replaces phone entries on a reload (replacePhone,
// resolveSenders) and schedules checks; the phone-check thread runs checkPhones, which may keep a
// report address too. Each part has its own lock (see its header); cPhone holds
// none of them while the server talks to a phone or a client, or while a request waits for its
// confirmation. log and curl have locks of their own.
//
// A Builder belongs to the one thread that runs a setup (main at start-up, the watcher on reload).
#pragma once

#include "Config.h"
#include "HttpRequest.h"
#include "LogWriter.h"
#include "Openssl.h"
#include "PhoneEvents.h"
#include "PhoneSettings.h"
#include "cCallControlWaits.h"
#include "cClientConnection.h"
#include "cCurl.h"
#include "cEventHistory.h"
#include "cPhoneCheckSchedule.h"
#include "cPhoneDirectory.h"
#include "cPhoneLogins.h"
#include "cPhoneStatus.h"
#include "cSubscriberTable.h"

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class cPhone {
public:
    using st_HttpRequestOptions = ::st_HttpRequestOptions;
    using st_PhoneSettings = ::st_PhoneSettings;
    using PhoneTable = ::PhoneTable;

    // Logs through log, which the registry it builds keeps.
    class Builder {
    public:
        explicit Builder(std::shared_ptr<LogWriter> log);

        bool setPhone(const std::string& extension, const std::string& ipAddress, const std::string& definitionText,
                      const std::string& username, const std::string& password,
                      const std::string& sslVerificationFilename, const std::string& sslVerificationPath,
                      int32_t minProtocolVersion, int32_t verifyDepth);
        bool configChecker(const std::string& action, const Json::Value& root, const std::string& logAddress);
        std::unique_ptr<cPhone> build(const std::string& logAddress);

        Json::Value root;
        Json::CharReaderBuilder reader; // default features: comments are accepted
        PhoneTable phones;
        std::string failure;            // why the last setPhone returned false (empty after a success)
        bool warnMissingActions = true; // false when a definition is read again
        const std::shared_ptr<LogWriter> log;

    private:
        st_HttpRequestOptions readRequest(const std::string& action);
        std::vector<st_HttpRequestOptions> readAutoConfiguration(const std::string& extension);

        cCurl curl; // encodes the form fields of auto-configuration bodies
    };

    // The registry logs through log.
    cPhone(PhoneTable phones, std::shared_ptr<LogWriter> log);

    // Monitoring.
    std::string monitorStart(const std::string& line, cClientConnection* connection, const std::string& clientAddress);
    std::string monitorStop(const std::string& line, cClientConnection* connection, const std::string& clientAddress);
    // "MonitorResume <device> <n>": MonitorStart, with the device's stored events above n written
    // first (after "EventsLost <device> <count>" when the history no longer holds all of them).
    std::string monitorResume(const std::string& line, cClientConnection* connection, const std::string& clientAddress);
    // "SnapshotDevice <device>": a Snapshot line for each call the device has now.
    std::string snapshotDevice(const std::string& line) const;
    void setEventHistoryLimits(const st_EventHistoryLimits& limits) { history.setLimits(limits); }
    void setSubscriber(const std::string& extension, cClientConnection* connection) {
        subscribers.setSubscriber(extension, connection);
    }
    bool unsetSubscriber(const std::string& extension, cClientConnection* connection) {
        return subscribers.unsetSubscriber(extension, connection);
    }
    std::vector<std::string> getExtensions(cClientConnection* connection) const {
        return subscribers.getExtensions(connection);
    }
    static std::string generateErrorMessage(const std::string& code, const std::string& command);
    // Sends request to the phone of extension over connection with the phone's login, repeated once
    // with the login its 401 challenge asks for; true when the phone answered 200.
    bool sendMessageToPhone(const st_HttpRequestOptions& request, Openssl& connection, const st_PhoneSettings& phone,
                            const std::string& extension, notifyEnum kind, const std::string& destination);
    // The same, with the status of the phone's answer (0: no status line); nothing when it could not
    // be reached or written to (logged).
    std::optional<int> requestStatus(const st_HttpRequestOptions& request, Openssl& connection,
                                     const st_PhoneSettings& phone, const std::string& extension, notifyEnum kind,
                                     const std::string& destination);
    // The extension of a MonitorStart or MonitorStop line.
    static std::string monitorExtension(const std::string& line);
    // phone with its report address: as it is when known, else worked out now (the phone could not
    // be reached when it was set up), kept in the directory and logged; nothing while no address
    // of this server reaches the phone.
    std::optional<st_PhoneSettings> withReportAddress(const std::string& extension, const st_PhoneSettings& phone);

    // Phone checks: a connect to each phone's port and its definition's check request, which set
    // the phone's status; a phone that could not be reached at set-up gets its report address here.
    // checkPhones checks every phone in turn, on the caller's thread.
    void checkPhone(const std::string& extension);
    void checkPhones();
    // Starts the phone-check thread at its first call: it checks every phone at once, then every
    // interval (none while it is 0); each later call sets the interval and checks at once.
    void scheduleChecks(std::chrono::seconds interval) { checks.schedule(interval); }
    const cPhoneStatus& phoneStatus() const { return statuses; }

    // Call control.
    std::string processSimpleRequest(const std::string& line, cClientConnection* connection);
    static std::vector<std::string> parseMessage(const std::string& line);
    static notifyEnum getNotificationCase(const std::string& name);
    std::optional<st_HttpRequestOptions> getOptions(const std::string& extension, notifyEnum kind);
    std::string waitFor(const std::string& extension, cClientConnection* connection, notifyEnum kind);
    bool waitForLoop(const std::string& extension, notifyEnum value, uint32_t timeout) {
        return waits.waitForLoop(extension, value, timeout);
    }
    void setNotificationAfterWait(const std::string& extension, notifyEnum kind) {
        waits.setNotificationAfterWait(extension, kind);
    }

    // Notifications from phones. senderAddress is the address the notification came from.
    void parseAndSend(const std::string& parameterText, const std::string& senderAddress);
    void sendMessageToClient(const std::string& extension, const std::string& line);

    // The directory, for the reload and the admission of connections (cPhoneDirectory.h).
    std::optional<st_PhoneSettings> findPhone(const std::string& extension) const {
        return directory.findPhone(extension);
    }
    void replacePhone(const std::string& extension, const st_PhoneSettings& settings) {
        directory.replacePhone(extension, settings);
    }
    void resolveSenders() { directory.resolveSenders(); }
    bool isTrustedSender(const std::string& extension, const std::string& senderAddress) const {
        return directory.isTrustedSender(extension, senderAddress);
    }
    bool isPhoneAddress(const st_Address& address) const { return directory.isPhoneAddress(address); }

private:
    // Runs the phone's auto-configuration for monitoring; the reply line of a failure (logged with
    // clientAddress), or nothing.
    std::optional<std::string> contactForMonitoring(const std::string& extension, const char* command,
                                                    const std::string& clientAddress);
    // processSimpleRequest's reply, which it counts.
    std::string answerSimpleRequest(const std::string& line, cClientConnection* connection);
    std::string sendRequest(const std::vector<std::string>& tokens, const st_PhoneSettings& settings,
                            const st_HttpRequestOptions& request, notifyEnum kind);
    // True when kind is HoldCall or RetrieveCall on a phone whose two are the same request, and the
    // extension's held call says that request would do the other one.
    bool toggleWouldMisfire(const st_PhoneSettings& phone, const std::string& extension, notifyEnum kind);
    // One exchange over a new connection: head gets the answer's status line, and its headers when
    // it is a 401; false (logged) when the phone could not be reached or written to.
    bool exchange(const std::string& headers, const std::string& body, Openssl& connection, const std::string& host,
                  std::string& head);
    // The Authorization line that answers the 401 in head, or empty when there is none to try.
    std::string loginForChallenge(const std::string& head, const st_PhoneSettings& phone, const std::string& extension,
                                  const std::string& method, const std::string& target, const std::string& sent);
    // phone with the report address of reach (the phone was reached), kept in the directory and
    // logged; nothing when its definition no longer reads.
    std::optional<st_PhoneSettings> keepReportAddress(const std::string& extension, const st_PhoneSettings& phone,
                                                      const std::string& serverAddress);
    // A refused login sets the phone's status (logged once), a login taken ends that status.
    void noteLogin(const std::string& extension, const st_PhoneSettings& phone, const std::string& scheme, int status);
    // Keeps the transfer facts that a notification of a configured phone changed.
    void recordTransferFacts(const std::string& extension, const st_TransferFacts& before,
                             const st_TransferFacts& after);
    // The delivery of a line of extension (counted as count) to the connections to, and then the
    // wake-up of the request it confirms; for the event history, which runs it after its lock.
    std::function<void()> deliveryOf(const std::string& extension, const std::string& line,
                                     std::optional<cPhoneDirectory::st_EventCount> count,
                                     cSubscriberTable::Connections to, notifyEnum confirms);
    // Wakes the request of extension that a line confirms, when it confirms one.
    void confirm(const std::string& extension, notifyEnum confirms);

    const std::shared_ptr<LogWriter> log; // any thread; locks of its own
    cCurl curl;                           // any thread; locks of its own
    cPhoneDirectory directory;            // lock of its own
    cSubscriberTable subscribers;         // lock of its own
    cCallControlWaits waits;              // lock of its own
    cPhoneLogins logins;                  // lock of its own
    cEventHistory history;                // locks of its own
    cPhoneStatus statuses;                // lock of its own
    cPhoneCheckSchedule checks;           // its own thread, which checks the phones; last: it ends first
};

// Reads the phone entries of lines and their definition files into builder, each phone with the
// address of this server that it reaches in its "$serverUrl" (config's serverIpAddress, where set,
// for every phone). Logs through builder.log; false when an entry gave no phone.
bool handlePhonesSetup(const std::vector<std::string>& lines, cPhone::Builder& builder, const std::string& directory,
                       const Config& config, const std::string& logAddress);

// The kind of phone a definition file stands for, as DeviceInformation lines name it: the file's
// name without folder and ".json", each blank, control character and parenthesis made '_'.
std::string deviceKindOf(const std::string& definitionPath);

// Every field of a phone entry (the text after "phone" and one more character, split at each blank).
std::vector<std::string> phoneEntryFields(const std::string& line);

// Definition files by full path, each text as written.
using DefinitionCache = std::map<std::string, std::shared_ptr<const std::string>>;

// The four fields of a phone entry, field 2 as a full path; loads the definition into cache.
std::vector<std::string> readAndSetPhone(const std::string& line, const std::string& directory, DefinitionCache& cache);

// A definition's text with every "$serverUrl" replaced by the server's address and port.
std::string withServerUrl(std::string text, const std::string& serverAddress, const std::string& serverPort);

// phone's settings read again from its definition with serverAddress in "$serverUrl"; nothing
// when the definition no longer reads (its error is logged through log).
std::optional<cPhone::st_PhoneSettings> readWithServerAddress(const std::string& extension,
                                                              const cPhone::st_PhoneSettings& phone,
                                                              const std::string& serverAddress,
                                                              const std::shared_ptr<LogWriter>& log);
