// `TelvinaServer --status`: asks the server that runs on this machine, on the loopback address
// and the port of its configuration file, for its metrics and prints a short summary on standard
// output. Runs on the main thread in place of the server.
#pragma once

#include "Config.h"

#include <map>
#include <string>

namespace telvina {

// Exit status 0 when the server answered and each of its ports listens, 1 when it did not answer
// (or the configuration file cannot be read) or a port does not listen.
int runStatus(const st_ConfigFile& file);

struct st_PortReport {
    std::string lines; // one for each port of the page's telvina_listener_up: "Port N: listening"
    bool allListen = true;
};

// The ports of a metrics page, the TLS port with its certificate's expiry.
st_PortReport portReport(const std::string& page, double nowSeconds);

// One line for each phone entry that could not be set up ("Phone EXT: could not be set up ..."),
// then one for each phone that the page's telvina_phone_status shows in another status than ok:
// "Phone EXT at ADDRESS: STATUS".
std::string phoneProblems(const std::string& page);

// The human summary of a metrics page.
std::string statusSummary(const std::map<std::string, double>& values, double nowSeconds);

} // namespace telvina
