// What every session, the listeners and the reload use of the server: the provider, the phone
// registry, the log writer, the session limits, the serverDeviceInformation default, the clients'
// rights and the connection registry. Sessions get this record in place of the listener.
//
// Threads: made on the main thread before any listener; sessions (on an accept loop or a session
// loop's thread) read everything; the watcher thread calls setProvider, setDeviceInformation and
// configureAccess, and configures the rights. mutex guards currentProvider and limits;
// showDeviceInformation is atomic; log, logAddress and phones are fixed at construction; rights
// and registry have locks of their own.
#pragma once

#include "Config.h"
#include "Log.h"
#include "cBriefMutex.h"
#include "cClientRights.h"
#include "cConnectionRegistry.h"
#include "cPhoneRegistry.h"
#include "cProvider.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace telvina {

// Bounds that keep one peer from holding a session or memory for ever.
struct st_SessionLimits {
    // A phone's HTTP request must be complete (headers and body) within this time.
    std::chrono::milliseconds httpRequestTime{10000};
    // The first line of any connection must be complete within this time (after accept).
    std::chrono::milliseconds firstLineTime{10000};
    // An STLI session that sends no line for this long is closed; 0: never (serverClientIdleMinutes).
    std::chrono::milliseconds clientIdleTime{0};
    // Longest POST body that is processed; a longer one is refused.
    std::size_t maxPostBody = 64 * 1024;
    // Longest line a peer may send; a longer one ends the session.
    std::size_t maxLineLength = 1024 * 1024;
    // Longest request line of a phone's GET (with its line end); a longer one is refused.
    std::size_t maxRequestLine = 8 * 1024;
};

class cServices {
public:
    // log is the first provider's log writer, which a replacement provider shares; logAddress the
    // address that the listeners' own lines name.
    cServices(std::shared_ptr<cProvider> provider, cPhoneRegistry* phones, std::string logAddress,
              st_SessionLimits limits = {});

    // The provider that a request goes to now; a reload may replace it meanwhile.
    std::shared_ptr<cProvider> provider() const;
    void setProvider(std::shared_ptr<cProvider> replacement);
    st_SessionLimits sessionLimits() const;
    // Whether a new session follows event lines with DeviceInformation lines until its hello
    // decides otherwise (the serverDeviceInformation option).
    bool deviceInformation() const { return showDeviceInformation.load(); }
    void setDeviceInformation(bool on) { showDeviceInformation.store(on); }
    // Applies serverClientIdleMinutes, serverMemoryBudgetMB and the registry's access options;
    // connected clients that may no longer stay are disconnected.
    void configureAccess(const Config& config);

    const std::shared_ptr<LogWriter> log; // the server's log writer
    const std::string logAddress;
    cPhoneRegistry* const phones;
    cClientRights rights;         // what each client may do (serverClientRights)
    cConnectionRegistry registry; // the connected clients of both ports

private:
    mutable cBriefMutex mutex;
    std::shared_ptr<cProvider> currentProvider; // guarded by mutex
    st_SessionLimits limits;                    // guarded by mutex
    std::atomic<bool> showDeviceInformation{false};
};

} // namespace telvina
