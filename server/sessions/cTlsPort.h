// The TLS port as the configuration wants it: opened, re-opened on other addresses, moved to
// another number, given renewed files, or closed, at start-up, on every reload and when its files
// change on disk. Its listener (cTlsListener) accepts and serves the connections.
//
// Threads: configureTls and checkTlsFiles run on the thread that configures (start-up, then the
// watcher); any thread may call states. tlsListener and tlsPort change under tlsStateMutex, which
// states takes; tlsSettings and tlsWatch belong to the configuring thread.
#pragma once

#include "Config.h"
#include "Metrics.h"
#include "cServices.h"
#include "cTlsListener.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

class cTlsPort {
public:
    explicit cTlsPort(cServices& services);
    cTlsPort(const cTlsPort&) = delete;
    cTlsPort& operator=(const cTlsPort&) = delete;

    // Opens, re-opens or closes the TLS port by config's TLS options; nothing when they and their
    // files are unchanged and the port is open. A failure is named on standard output and in the
    // log; the plain port goes on as before.
    void configureTls(const Config& config);
    // Watcher thread, every pass: when the files of the TLS options changed on disk and load and
    // match, the TLS port presents them to new connections. Files that do not load or match (a
    // certificate written before its key) are tried again at the next passes without a word, and
    // named once when they still fail after tlsFileChecks passes.
    void checkTlsFiles();
    // The TLS port of the configuration (when it sets one) with whether it listens now; a TLS port
    // that the configuration moved shows beside the one still serving.
    std::vector<st_ListenerState> states() const;

    static constexpr int tlsFileChecks = 3;

private:
    // Makes the TLS port serve wanted: closes it, gives it the new files, or opens it (beside a
    // running port on another number, which closes only once the new one listens). The reason
    // when wanted cannot be served; the running port then stays as it was.
    std::optional<std::string> applyTls(const st_TlsSettings& wanted);
    // True when wanted's port cannot listen beside running: the same port on overlapping addresses.
    static bool holdsTargetsOf(const cTlsListener& running, const st_TlsSettings& wanted);
    // Moves the running TLS port to wanted's addresses on the same port, with context (taken over).
    std::optional<std::string> reopenTls(const st_TlsSettings& wanted, SSL_CTX* context);
    void reportTlsFailure(const std::string& error);
    // Makes replacement (or none) the TLS port's listener; the one it replaces closes.
    void replaceTlsListener(std::unique_ptr<cTlsListener> replacement);

    cServices& services;
    std::unique_ptr<cTlsListener> tlsListener; // changed under tlsStateMutex
    std::string tlsPort = "0";                 // the configuration's serverTlsPort; guarded by tlsStateMutex
    mutable std::mutex tlsStateMutex;
    std::optional<st_TlsSettings> tlsSettings; // what tlsListener serves; the last options when it failed
    // The watched TLS files: the options of the configuration, the file texts last named as failing
    // (not tried again while they stay), and how many passes the current texts have failed.
    struct st_TlsWatch {
        std::optional<st_TlsSettings> wanted;
        std::string failedContents;
        int failedChecks = 0;
    } tlsWatch;
};

} // namespace telvina
