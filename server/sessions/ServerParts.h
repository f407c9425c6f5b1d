// The server's parts, made together at start-up: the services that sessions use, the plain port's
// listener and the TLS port. The reload configures each of them.
//
// Threads: made and destroyed on the main thread; see each part for the threads that use it.
#pragma once

#include "Metrics.h"
#include "cListener.h"
#include "cServices.h"
#include "cTlsPort.h"

#include <memory>
#include <string>
#include <vector>

namespace telvina {

struct st_ServerParts {
    // logAddress: the address that the listeners' lines name, and the one the plain port listens
    // on until its addresses are set.
    st_ServerParts(std::shared_ptr<cProvider> provider, cPhoneRegistry* phones, std::string logAddress,
                   std::string port, st_SessionLimits limits = {});

    // The plain port and the TLS port of the configuration (when it sets one), each with whether
    // it listens now. Any thread.
    std::vector<st_ListenerState> listenerStates() const;

    cServices services;
    cListener listener;
    cTlsPort tls; // last: its accept threads use the services, so it stops first
};

} // namespace telvina
