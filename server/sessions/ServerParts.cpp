/*
 * Makes the services first, since both ports are constructed from them, and reports the ports'
 * states as one list: the plain port is its first entry, followed by however many the TLS port
 * has.
 */
#include "ServerParts.h"

#include <utility>

namespace telvina {

st_ServerParts::st_ServerParts(std::shared_ptr<cProvider> provider, cPhoneRegistry* phones, std::string logAddress,
                               std::string port, st_SessionLimits limits)
    : services(std::move(provider), phones, std::move(logAddress), limits),
      listener(services, std::move(port)),
      tls(services) {}

std::vector<st_ListenerState> st_ServerParts::listenerStates() const {
    std::vector<st_ListenerState> states{listener.state()};
    const std::vector<st_ListenerState> tlsStates = tls.states();
    states.insert(states.end(), tlsStates.begin(), tlsStates.end());
    return states;
}

} // namespace telvina
