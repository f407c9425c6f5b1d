// The configuration watcher: re-reads the configuration file while the server runs and applies a
// changed file whole, or not at all when its options hold an error.
//
// Runs on its own detached thread, started once by runServer after the server's parts exist. The
// lines and the parts it receives belong to the main thread's stack for the life of the process;
// after start-up only the watcher reads or replaces *lines.
//
// What a reload changes is shared with the session threads, and each change goes through the lock
// of its owner: the listener's endpoint through moveEndpoint (fieldsMutex), the provider through
// setProvider (the services' mutex), the
// provider's settings and accessToken through changeSettings/setAccessToken (stateMutex), the
// log writer's level and path through setLevel/setPath, the phone registry through replacePhone
// (the directory's directoryMutex). A session holds its own shared pointer to
// the provider for the length of a request, so it finishes that request with the provider it began
// with.
#pragma once

#include "Config.h"
#include "ServerParts.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

// The server's interval between two reads of the configuration file.
constexpr std::chrono::milliseconds configPollInterval = std::chrono::seconds(5);
// How long a changed file must read the same before it is taken: a file that an editor saving in
// place or a full disk leaves cut short reads differently a moment later, or stays as it is.
constexpr std::chrono::milliseconds configSettleTime = std::chrono::seconds(1);

// What the watcher remembers between passes; only the watcher thread touches it.
struct st_WatchState {
    Config running; // the options in force, with the start-up and security options that a reload kept
    std::optional<std::vector<std::string>> refused; // the lines refused last: refused once
    std::optional<std::string> unreadable;           // why the file could not be read last, logged once
    std::chrono::milliseconds settleTime = configSettleTime;
};

// Reloads asked for from outside the watcher (SIGHUP). Any thread may ask; the watcher waits.
class cReloadRequests {
public:
    void request();
    // Waits up to interval for a request; true when one came, which it takes.
    bool waitFor(std::chrono::milliseconds interval);

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool requested = false; // guarded by mutex
};

// The server's one set of reload requests.
cReloadRequests& reloadRequests();

// The watcher thread's body: watchConfigFile with the server's interval, from the configuration
// that start-up put in force. Never returns.
[[noreturn]] void checkConfigFile(st_ConfigFile file, std::vector<std::string>* lines, st_ServerParts* server,
                                  Config running);

// One pass at once, then one after every pollInterval or at once when reloadRequests() has a
// request, for ever: the configuration file, then the TLS port's files. An asked-for pass reloads
// even unchanged lines and logs its outcome. A pass that fails is logged and the next one runs as
// usual.
[[noreturn]] void watchConfigFile(const st_ConfigFile& file, std::vector<std::string>* lines, st_ServerParts* server,
                                  st_WatchState state, std::chrono::milliseconds pollInterval);

enum class eReloadOutcome { unchanged, unreadable, unsettled, refused, applied };

// One pass: reads the file; when it cannot be read (the reason logged once), or its lines equal
// *lines (and the pass is not asked for), nothing happens. A changed file is read again after
// state.settleTime and taken only when it reads the same. It is parsed; the options read at start-up
// only, and each security option that it dropped, keep their running values (ConfigOptions.h). When its options hold an
// error (a bad value, an unknown option, a line that is ignored) or it leaves unset a mandatory option that *lines sets
// (serverLogFilePath aside, which falls back to its default), it is not applied: one
// "[ERROR] Configuration not applied: ..." naming every problem goes to standard output and the
// log (once for the same lines), and everything stays. Otherwise replaces *lines, names what the
// parser still says (unset mandatory options), merges the phones and applies the options. Every
// pass that took a decision on a file ends in finishReload.
eReloadOutcome checkConfigFileOnce(const st_ConfigFile& file, std::vector<std::string>* lines, st_ServerParts* server,
                                   st_WatchState& state, bool asked = false);

// Where a reload ends, applied or refused; counts it on /metrics. Returns outcome.
eReloadOutcome finishReload(eReloadOutcome outcome);

// Sets up the phones of lines with a fresh builder and merges them into the phone registry:
// a changed phone is replaced, a new extension joins, a phone no longer named stays; then every
// phone is checked, and config's phoneCheckInterval applies.
void processCheckPhones(const std::vector<std::string>& lines, const std::string& serverDirectory, Config& config,
                        st_ServerParts* server);

// What a phone set-up left in builder (the entries, the phones, the entries that failed), for the
// metrics page and the service status.
void recordPhoneSetup(const cPhoneRegistry::Builder& builder);

// Applies the options of config to the log writer, the server's parts and its provider: the log level
// first (a change is logged), then the log path; a new serverPort or serverListenAddress restarts
// the listener once the new endpoint listens (one that cannot listen leaves the running endpoint
// and its clients), a new providerId replaces the provider (both disconnect every client), other
// provider settings are copied, and a credential that differs from running (the options in force
// until now) makes the provider log in again.
void checkConfiguration(st_ServerParts* server, const Config& running, const Config& config);

} // namespace telvina
