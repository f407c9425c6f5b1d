// The phone registry: phone settings read from definition files, the subscriber table of
// monitoring clients, call-control requests and phone notifications.
//
// Threads: session threads call monitorStart/monitorStop/processSimpleRequest/parseAndSend/
// getExtensions/unsetSubscriber concurrently; the watcher thread replaces phone entries on a
// reload (replacePhone, resolveSenders). registryMutex guards the structure of every table:
// shared for look-ups, exclusive for changes. A delivery of an event line takes the extension's
// connections under the lock and writes to them after leaving it (the entries keep them alive).
// The per-extension values (notification state, hold flag, event line count) are reached by
// reference; their entries are never erased. No lock is held while the server talks to a phone
// or a client, or while a request waits for its confirmation.
//
// A Builder belongs to the one thread that runs a setup (main at start-up, the watcher on reload).
#pragma once

#include "AddressList.h"
#include "Config.h"
#include "HttpRequest.h"
#include "LogWriter.h"
#include "Openssl.h"
#include "cClientConnection.h"
#include "cCurl.h"

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

enum notifyEnum : uint8_t {
    notifyNone = 0,
    notifyMakeCall = 1,
    notifyAnswerCall = 2,
    notifyClearConnection = 3,
    notifyTransferCall = 4,
    notifyHoldCall = 5,
    notifyRetrieveCall = 6,
    notifyWaiting = 7,
};

// The kind of a phone whose definition file name gives no word.
inline const char* const unknownDeviceKind = "unknown";

class cPhone {
public:
    struct st_HttpRequestOptions {
        std::string method;
        std::string resource;
        std::string contentType;
        std::string accept;
        std::string body;
        uint32_t responseTimeout = 0;

        bool operator!=(const st_HttpRequestOptions& other) const;
        bool operator==(const st_HttpRequestOptions& other) const = default;
    };

    struct st_PhoneSettings {
        std::string ipAddress;
        std::string port;
        std::string protocol;
        std::string sslVerificationFilename;
        std::string sslVerificationPath;
        int32_t minProtocolVersion = 769;
        int32_t verifyDepth = 4;
        st_HttpRequestOptions makeCall;
        st_HttpRequestOptions answerCall;
        st_HttpRequestOptions clearConnection;
        st_HttpRequestOptions transferCall;
        st_HttpRequestOptions holdCall;
        st_HttpRequestOptions retrieveCall;
        std::vector<st_HttpRequestOptions> actionList;
        std::string username;
        std::string password;
        std::string kind = unknownDeviceKind;   // the definition file's name as one word (deviceKindOf)

        bool operator!=(const st_PhoneSettings* other) const;
        bool compareActionList(const std::vector<st_HttpRequestOptions>& list) const;
        // The request template of a call-control kind; null for notifyNone, notifyWaiting.
        const st_HttpRequestOptions* requestFor(notifyEnum kind) const;
    };

    using PhoneTable = std::unordered_map<std::string, st_PhoneSettings>;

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
        Json::CharReaderBuilder reader;   // default features: comments are accepted
        PhoneTable phones;
        std::string failure;   // why the last setPhone returned false (empty after a success)
        const std::shared_ptr<LogWriter> log;

    private:
        st_HttpRequestOptions readRequest(const std::string& action);
        std::vector<st_HttpRequestOptions> readAutoConfiguration(const std::string& extension);

        cCurl curl;   // encodes the form fields of auto-configuration bodies
    };

    // The registry logs through log.
    cPhone(PhoneTable phones, std::shared_ptr<LogWriter> log);

    // Monitoring.
    std::string monitorStart(const std::string& line, cClientConnection* connection);
    std::string monitorStop(const std::string& line, cClientConnection* connection);
    void setSubscriber(const std::string& extension, cClientConnection* connection);
    bool unsetSubscriber(const std::string& extension, cClientConnection* connection);
    std::vector<std::string> getExtensions(cClientConnection* connection);
    static std::string generateErrorMessage(const std::string& code, const std::string& command);
    bool sendMessageToPhone(const st_HttpRequestOptions& request, Openssl& connection, const std::string& host,
                            const std::string& extraHeaders, notifyEnum kind, const std::string& destination);

    // Call control.
    std::string processSimpleRequest(const std::string& line, cClientConnection* connection);
    static std::vector<std::string> parseMessage(const std::string& line);
    static notifyEnum getNotificationCase(const std::string& name);
    std::optional<st_HttpRequestOptions> getOptions(const std::string& extension, notifyEnum kind);
    std::string waitFor(const std::string& extension, cClientConnection* connection, notifyEnum kind);
    bool waitForLoop(const std::string& extension, notifyEnum value, uint32_t timeout);
    void setNotificationAfterWait(const std::string& extension, notifyEnum kind);

    // Notifications from phones. senderAddress is the address the notification came from.
    void parseAndSend(const std::string& parameterText, const std::string& senderAddress);
    void sendMessageToClient(const std::string& extension, const std::string& line);
    static std::string removeSipAddress(const std::string& value);
    // True for the event lines that a DeviceInformation line follows, for clients that want those.
    static bool takesDeviceInformation(const std::string& line);

    // Reload: the settings of an extension, and their replacement or addition (which resolves
    // the phone's host for the sender check).
    std::optional<st_PhoneSettings> findPhone(const std::string& extension) const;
    void replacePhone(const std::string& extension, const st_PhoneSettings& settings);
    // The configured address of an extension's phone.
    std::optional<std::string> phoneAddress(const std::string& extension) const;
    // Resolves every phone's host again for the sender check (set-up and reload), so that no
    // notification waits for a name lookup; the lookups run without the lock.
    void resolveSenders();

    // The extension of a MonitorStart or MonitorStop line.
    static std::string monitorExtension(const std::string& line);
    // True when senderAddress may report events of extension: a loopback address, or an address
    // that the phone's host resolved to at set-up or at the last reload.
    bool isTrustedSender(const std::string& extension, const std::string& senderAddress) const;
    // True when address is what the host of some phone entry resolved to (at set-up or at the last
    // reload, never per connection).
    bool isPhoneAddress(const st_Address& address) const;

    // One subscription. It keeps its connection alive, so a delivery can write to it after
    // leaving the lock; a connection that failed (closed) is skipped, and its entries are
    // removed by its session or by the next change of the extension's entries.
    struct st_Subscriber {
        explicit st_Subscriber(std::shared_ptr<cClientConnection> c) : connection(std::move(c)) {}
        std::shared_ptr<cClientConnection> connection;
    };

private:
    // A call-control request's state (notifyEnum values) and the wake-up of the request that
    // waits for its confirmation. The mutex guards nothing but the wait itself: value is atomic,
    // and a change of it is announced under the mutex so no waiter misses it.
    struct st_RequestState {
        std::atomic<uint8_t> value{notifyNone};
        std::mutex mutex;
        std::condition_variable changed;
    };

    bool isSubscribed(const std::string& extension, cClientConnection* connection) const;
    st_RequestState& notificationState(const std::string& extension);
    std::atomic<bool>& heldCall(const std::string& extension);
    void setTransferTarget(const std::string& extension, const std::string& number);
    std::string transferTarget(const std::string& extension) const;
    // The event line of a notification, with the hold and transfer changes it makes (only for a
    // configured extension, a phone of the registry); confirms is the request state it records
    // (notifyNone: none).
    std::string buildEventLine(const std::string& action, const std::string& extension, const std::string& local,
                               const std::string& remote, bool configured, notifyEnum& confirms);
    // What goes to a subscriber of an event line of extension: the line alone, or followed by its
    // DeviceInformation line (with the event's number, eventNumber) for a client that wants those.
    // Caller holds registryMutex.
    struct st_EventTexts {
        std::string plain;
        std::string withDeviceInformation;   // empty when the line takes no DeviceInformation line
        const std::string& forClient(const cClientConnection& client) const {
            return !withDeviceInformation.empty() && client.wantsDeviceInformation() ? withDeviceInformation : plain;
        }
    };
    st_EventTexts eventTexts(const std::string& extension, const std::string& line, uint64_t eventNumber) const;
    // Counts one more event line of extension and returns its number (0 for an extension that is
    // not a phone). Caller holds registryMutex.
    uint64_t countEventLine(const std::string& extension);
    // processSimpleRequest's reply, which it counts.
    std::string answerSimpleRequest(const std::string& line, cClientConnection* connection);
    std::string sendRequest(const std::vector<std::string>& tokens, const st_PhoneSettings& settings,
                            const st_HttpRequestOptions& request, notifyEnum kind);

    const std::shared_ptr<LogWriter> log;      // any thread; locks of its own
    cCurl curl;                                // any thread; locks of its own
    mutable std::shared_mutex registryMutex;   // guards the structure of the tables below
    PhoneTable phones;
    std::unordered_map<std::string, std::string> transferTargets;
    std::unordered_map<std::string, std::unique_ptr<std::atomic<bool>>> heldCalls;
    std::unordered_map<std::string, std::unique_ptr<st_RequestState>> notifications;
    // Event lines of each phone since start; an entry is made with the phone and never erased.
    std::unordered_map<std::string, std::atomic<uint64_t>> eventLineCounts;
    std::unordered_map<std::string, std::vector<st_Address>> senderAddresses;
    // Entries of an extension in the order they were added; a list, so entries never move.
    std::unordered_map<std::string, std::list<st_Subscriber>> subscribers;
};

// Reads the phone entries of lines and their definition files into builder.
// Logs through builder.log.
bool handlePhonesSetup(const std::vector<std::string>& lines, cPhone::Builder& builder, const std::string& directory,
                       Config& config, std::string& logAddress);

// The kind of phone a definition file stands for, as DeviceInformation lines name it: the file's
// name without folder and ".json", each blank, control character and parenthesis made '_'.
std::string deviceKindOf(const std::string& definitionPath);

// Every field of a phone entry (the text after "phone" and one more character, split at each blank).
std::vector<std::string> phoneEntryFields(const std::string& line);

// The four fields of a phone entry, field 2 as a full path; loads the definition into cache.
std::vector<std::string> readAndSetPhone(const std::string& line, const std::string& directory,
                                         const std::string& serverIpAddress, const Config& config,
                                         std::map<std::string, std::string>& cache);

// The local address through which this server reaches the phone, or nothing.
std::optional<std::string> getServerIpAddress(const cPhone::st_PhoneSettings& settings, LogWriter& log);
