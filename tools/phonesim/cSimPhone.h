// The simulated desk phone: its action URLs, the current call's other party, the behaviour the
// operator sets on standard input, and what it does for each control request and key press.
//
// Threads: connection threads call handle() and the behaviour getters, the input thread calls
// command(). mutex guards actionUrls and remoteParty; the behaviour settings are atomics.
#pragma once

#include "cSimHttp.h"
#include "cSimNotifier.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct st_Credentials {
    std::string user;
    std::string password;
};

// What a control request is answered with, and the report it causes once answered.
struct st_Outcome {
    int status = 200;
    std::string extraHeaders;
    std::optional<std::string> reportAction;
    std::optional<std::string> remote;   // the new other party of the call, if the request names one
};

class cSimPhone {
public:
    cSimPhone(std::string extension, std::optional<st_Credentials> credentials, cSimNotifier& notifier);

    // Decides the answer to a request and carries out its action; a request answered while the
    // phone is silent reports nothing.
    st_Outcome handle(const st_HttpRequest& request);
    // Queues the report of a control request that was answered, after the confirm delay.
    void confirm(const st_Outcome& outcome);
    // Runs one operator command; false when the program should end.
    bool command(std::string_view line);

    bool stalled() const { return stall; }
    std::chrono::milliseconds answerDelay() const { return delay; }

private:
    st_Outcome carryOut(const st_HttpRequest& request);
    void configure(std::string_view form);
    // Sets the other party of the call (nullopt keeps it), and queues the report of action.
    void report(const std::string& action, std::optional<std::string> remote, std::chrono::milliseconds delay);
    bool setBehaviour(std::string_view name, std::string_view argument);

    const std::string extension;
    const std::optional<st_Credentials> credentials;
    cSimNotifier& notifier;

    std::mutex mutex;
    std::map<std::string, std::string> actionUrls;   // action name to URL template
    std::string remoteParty;                         // other party of the current call

    std::atomic<int> status{200};
    std::atomic<bool> stall{false};
    std::atomic<bool> silent{false};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds{0}};
    std::atomic<std::chrono::milliseconds> confirmDelay{std::chrono::milliseconds{0}};
};

// seconds ("1", "0.25") as milliseconds; nothing for a negative, huge or malformed value.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);
