/*
 * Builds the one-line service status in two steps: serviceFacts gathers figures from the metrics
 * and the phone registry, and serviceStatusText words them from that copy alone. Ports that do not
 * listen come first, then the port, client and phone totals.
 */
#include "ServiceStatus.h"

#include "cPhoneRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace telvina {

namespace {

// "1 port", "2 ports".
std::string counted(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// What a port that does not listen is doing about it.
std::string notListening(const st_ListenerState& port) {
    const std::string name = (port.kind == "tls" ? "TLS port " : "port ") + port.port;
    if (port.problem.empty()) return name + " does not listen";
    // Matched by text, so this wording appears only when problem is exactly strerror's message.
    if (port.problem == std::strerror(EADDRINUSE)) return name + " in use, retrying";
    return name + " cannot listen (" + port.problem + "), retrying";
}

} // namespace

st_ServiceFacts serviceFacts(const cPhoneRegistry& phones) {
    st_ServiceFacts facts;
    facts.ports = metrics().listenerStates();
    facts.clients = metrics().clientsConnected();
    const st_PhoneSetup setup = metrics().phoneSetup();
    facts.phonesConfigured = setup.entries;
    // The registry keeps phones that the last set-up no longer names; this set leaves them out of
    // the ok count.
    const std::set<std::string> setUp(setup.phones.begin(), setup.phones.end());
    for (const st_PhoneStatusRow& row : phones.phoneStatus().rows())
        if (setUp.count(row.extension) > 0 && row.condition && row.condition->state == ePhoneState::ok)
            ++facts.phonesOk;
    return facts;
}

std::string serviceStatusText(const st_ServiceFacts& facts) {
    std::string text;
    std::size_t listening = 0;
    for (const st_ListenerState& port : facts.ports) {
        if (port.listening) {
            ++listening;
            continue;
        }
        text += notListening(port) + "; ";
    }
    // With port 5060 taken and a second port listening, the text so far reads "port 5060 in use,
    // retrying; 1 of 2 ports".
    text += listening == facts.ports.size() ? counted(listening, "port")
                                            : std::to_string(listening) + " of " + counted(facts.ports.size(), "port");
    // Clamped before the cast, since a negative count would turn into a huge size_t.
    text += ", " + counted(static_cast<std::size_t>(std::max<int64_t>(facts.clients, 0)), "client");
    text += ", " + std::to_string(facts.phonesOk) + " of " + counted(facts.phonesConfigured, "phone") + " ok";
    return text;
}

} // namespace telvina
