// The phone registry: a facade over the parts that each do one job. The phone directory
// (cPhoneDirectory) holds the phones' settings from their entries and definition files (read by
// the Builder and handlePhonesSetup); the subscriber table (cSubscriberTable) holds the monitoring
// clients and fans event lines out to them; the call-control waits (cCallControlWaits) hold each
// extension's request state and transfer facts; phoneEventOf (PhoneEvents.h) turns a notification
// into its event line; the event history (cEventHistory) keeps each phone's recent lines and calls;
// PhoneWords.h holds the phones' own words (the definition's requests, the reports' actions) and
// PhoneServices.h the reading of the service commands. cPhoneRegistry itself runs monitoring,
// call control, the services (cPhoneRegistryServices.cpp) and notifications over them.
//
// Threads: session threads call monitorStart/monitorStop/processSimpleRequest/parseAndSend/
// getExtensions/unsetSubscriber concurrently, and a MonitorStart may keep the report address it
// learnt in the directory; the watcher thread replaces phone entries on a reload (replacePhone,
// resolveSenders) and schedules checks; the phone-check thread runs checkPhones, which may keep a
// report address too. Each part has its own lock (see its header); cPhoneRegistry holds
// none of them while the server talks to a phone or a client, or while a request waits for its
// confirmation. log has locks of its own.
//
// A Builder belongs to the one thread that runs a setup (main at start-up, the watcher on reload).
#pragma once

#include "Config.h"
#include "HttpRequest.h"
#include "LogWriter.h"
#include "PhoneEvents.h"
#include "PhoneServices.h"
#include "PhoneSettings.h"
#include "cCallControlWaits.h"
#include "cClientConnection.h"
#include "cEventHistory.h"
#include "cHttpExchange.h"
#include "cPhoneCheckSchedule.h"
#include "cPhoneDirectory.h"
#include "cPhoneLogins.h"
#include "cPhoneStatus.h"
#include "cSubscriberTable.h"

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

// What the placeholders of a request's resource stand for.
struct st_RequestValues {
    std::string destination;    // "$destinationNumber"
    std::string forwardingType; // "$forwardingType", as the definition writes the type
    std::string digits;         // "$digits"
};

// The resource of a request of kind with its placeholders replaced: MakeCall's first
// "$destinationNumber"; for a service, "$forwardingType" (as written), then every
// "$destinationNumber" and "$digits" (encoded by encode). Throws std::runtime_error when the
// placeholder the kind needs is missing.
std::string requestTarget(const std::string& resource, ePhoneRequest kind, const st_RequestValues& values,
                          const std::function<std::string(const std::string&)>& encode);

class cPhoneRegistry {
public:
    using st_HttpRequestOptions = telvina::st_HttpRequestOptions;
    using st_PhoneSettings = telvina::st_PhoneSettings;
    using PhoneTable = telvina::PhoneTable;

    // Logs through log, which the registry it builds keeps.
    class Builder {
    public:
        explicit Builder(std::shared_ptr<LogWriter> log);

        bool setPhone(const std::string& extension, const std::string& ipAddress, const std::string& definitionText,
                      const std::string& username, const std::string& password, const st_TlsClientSettings& trust);
        bool configChecker(const std::string& action, const Json::Value& root, const std::string& logAddress);
        std::unique_ptr<cPhoneRegistry> build(const std::string& logAddress);

        Json::Value root;
        Json::CharReaderBuilder reader; // default features: comments are accepted
        PhoneTable phones;
        std::string failure;     // why the last setPhone returned false (empty after a success)
        std::size_t entries = 0; // the phone entries that handlePhonesSetup read
        // The entries of those that gave no phone, by extension, or by text where one names none.
        std::vector<std::string> failedEntries;
        bool warnMissingActions = true; // false when a definition is read again
        const std::shared_ptr<LogWriter> log;

    private:
        st_HttpRequestOptions readRequest(const std::string& action);
        // The service requests the definition has (PhoneServices.h).
        std::map<ePhoneRequest, st_HttpRequestOptions> readServices();
        std::vector<st_HttpRequestOptions> readAutoConfiguration(const std::string& extension);
    };

    // The registry logs through log.
    cPhoneRegistry(PhoneTable phones, std::shared_ptr<LogWriter> log);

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
    // Sends request to the phone of extension over connection with the phone's login, repeated once
    // with the login its 401 challenge asks for, values in the placeholders of its resource that
    // kind has (requestTarget); true when the phone answered 200.
    bool sendMessageToPhone(const st_HttpRequestOptions& request, cHttpExchange& connection,
                            const st_PhoneSettings& phone, const std::string& extension, ePhoneRequest kind,
                            const st_RequestValues& values);
    // The same, with the status of the phone's answer (0: no status line); nothing when it could not
    // be reached or written to (logged).
    std::optional<int> requestStatus(const st_HttpRequestOptions& request, cHttpExchange& connection,
                                     const st_PhoneSettings& phone, const std::string& extension, ePhoneRequest kind,
                                     const st_RequestValues& values);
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

    // Call control: the six requests, and the service commands (PhoneServices.h).
    std::string processSimpleRequest(const std::string& line, cClientConnection* connection);
    static std::vector<std::string> parseMessage(const std::string& line);
    // The request template of one of the six requests; nothing for another kind, or when the
    // extension's definition does not have it.
    std::optional<st_HttpRequestOptions> getOptions(const std::string& extension, ePhoneRequest kind);
    bool waitForLoop(const std::string& extension, ePhoneRequest kind, uint32_t timeout) {
        return waits.waitForLoop(extension, kind, timeout);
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
    std::optional<std::string> contactForMonitoring(const std::string& extension, stli::eCommand command,
                                                    const std::string& clientAddress);
    // processSimpleRequest's reply to one of the six requests, which it counts.
    std::string answerSimpleRequest(const std::string& line, cClientConnection* connection);
    // One of the six requests of kind sent while the extension's state is waiting, and waited for:
    // the code of its reply.
    stli::eReplyCode runSimpleRequest(const std::string& extension, const std::string& destination,
                                      const st_PhoneSettings& phone, const st_HttpRequestOptions& request,
                                      ePhoneRequest kind);
    // Waits for the report that confirms the request of kind sent to the extension: SUCCESS, or
    // UNAVAILABLEREQUEST when none came in time (logged); NODEVICE when the phone is gone.
    stli::eReplyCode waitFor(const std::string& extension, ePhoneRequest kind);
    // Sends request to the phone (logged under command): whether it answered 200; nothing when the
    // request could not be made (logged).
    std::optional<bool> contactPhone(const std::string& command, const std::string& extension,
                                     const st_PhoneSettings& phone, const st_HttpRequestOptions& request,
                                     ePhoneRequest kind, const st_RequestValues& values);
    // processSimpleRequest's reply to a service command (cPhoneRegistryServices.cpp).
    std::string answerServiceRequest(const std::string& line, cClientConnection* connection);
    // A service request sent while the extension waits for its own confirmation, and waited for.
    std::string runServiceRequest(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                                  const st_HttpRequestOptions& request, const st_RequestValues& values);
    // GenerateDigits: answered by the phone's HTTP answer, since no report confirms digits.
    std::string sendDigits(const st_ServiceRequest& asked, const st_PhoneSettings& phone,
                           const st_HttpRequestOptions& request, const st_RequestValues& values);
    // ConsultationCall on a phone without its own request: HoldCall, then MakeCall of the number.
    std::string consultByHoldAndDial(const st_ServiceRequest& asked, const st_PhoneSettings& phone);
    // True when the phone's do-not-disturb is one key that toggles and the state it last reported
    // (off before any report) is already the one asked.
    bool doNotDisturbAlready(const st_PhoneSettings& phone, const st_ServiceRequest& asked);
    // True when kind is HoldCall or RetrieveCall on a phone whose two are the same request, and the
    // extension's held call says that request would do the other one.
    bool toggleWouldMisfire(const st_PhoneSettings& phone, const std::string& extension, ePhoneRequest kind);
    // Logs that command on extension was answered UNAVAILABLEREQUEST because no report confirmed it
    // within timeout seconds.
    void logUnconfirmed(const std::string& extension, stli::eCommand command, uint32_t timeout);
    // One exchange over a new connection: head gets the answer's status line, and its headers when
    // it is a 401; false (logged) when the phone could not be reached or written to.
    bool exchange(const std::string& headers, const std::string& body, cHttpExchange& connection,
                  const std::string& host, std::string& head);
    // The Authorization line that answers the 401 in head, or empty when there is none to try.
    std::string loginForChallenge(const std::string& head, const st_PhoneSettings& phone, const std::string& extension,
                                  const std::string& method, const std::string& target, const std::string& sent);
    // phone with the report address of reach (the phone was reached), kept in the directory and
    // logged; nothing when its definition no longer reads.
    std::optional<st_PhoneSettings> keepReportAddress(const std::string& extension, const st_PhoneSettings& phone,
                                                      const std::string& serverAddress);
    // A refused login sets the phone's status (logged once), a login taken ends that status.
    void noteLogin(const std::string& extension, const st_PhoneSettings& phone, const std::string& scheme, int status);
    // What a report of a configured phone may confirm, and the parties of a conference it reports.
    st_ServiceContext serviceContext(const std::string& extension, const std::string& action) const;
    // Keeps the transfer facts and the do-not-disturb state that a notification of a configured
    // phone changed.
    void recordFacts(const std::string& extension, const st_TransferFacts& before, const st_PhoneEvent& event);
    // The delivery of a line of extension (counted as count) to the connections to, and then the
    // wake-up of the requests that event confirms; for the event history, which runs it after its lock.
    std::function<void()> deliveryOf(const std::string& extension, const std::string& line,
                                     std::optional<cPhoneDirectory::st_EventCount> count,
                                     cSubscriberTable::Connections to, const st_PhoneEvent& event, uint64_t waiting);
    // Wakes the requests of extension that event's line confirms, when it confirms any and they are
    // the request that waited when the report came (waiting, of waitingRequest).
    void confirm(const std::string& extension, ePhoneRequest confirms, ePhoneRequest confirmsService, uint64_t waiting);

    const std::shared_ptr<LogWriter> log; // any thread; locks of its own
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
// for every phone). Logs through builder.log and counts the entries and those that failed in
// builder; false when an entry gave no phone.
bool handlePhonesSetup(const std::vector<std::string>& lines, cPhoneRegistry::Builder& builder,
                       const std::string& directory, const Config& config, const std::string& logAddress);

// What keeps the phone entry line from giving a phone that can be controlled, found without
// contacting the phone: the entry's own fault, its definition file's (named with the file's path),
// and each call-control request the definition lacks. Empty for a sound entry.
std::vector<std::string> phoneEntryProblems(const std::string& line, const std::string& directory,
                                            const Config& config);

// The kind of phone a definition file stands for, as DeviceInformation lines name it: the file's
// name without folder and ".json", each blank, control character and parenthesis made '_'.
std::string deviceKindOf(const std::string& definitionPath);

// Every field of a phone entry (the text after "phone" and one more character, split at each blank).
std::vector<std::string> phoneEntryFields(const std::string& line);

// Definition files by full path, each text as written.
using DefinitionCache = std::map<std::string, std::shared_ptr<const std::string>>;

// The four fields of a phone entry, field 2 as a full path (a relative one in directory); loads the
// definition into cache.
std::vector<std::string> readAndSetPhone(const std::string& line, const std::string& directory, DefinitionCache& cache);

// A definition's text with every "$serverUrl" replaced by the server's address and port.
std::string withServerUrl(std::string text, const std::string& serverAddress, const std::string& serverPort);

// phone's settings read again from its definition with serverAddress in "$serverUrl"; nothing
// when the definition no longer reads (its error is logged through log).
std::optional<cPhoneRegistry::st_PhoneSettings> readWithServerAddress(const std::string& extension,
                                                                      const cPhoneRegistry::st_PhoneSettings& phone,
                                                                      const std::string& serverAddress,
                                                                      const std::shared_ptr<LogWriter>& log);

} // namespace telvina
