// `TelvinaServer --check`: reads the configuration file with everything it names (each phone entry
// and definition, the TLS files, the rights file) and prints every problem with its line, any
// certificate's days to expiry, and then "Configuration OK" or how many problems it found. Starts
// no server, contacts no phone, provider or name server, and leaves every file as it was. Runs on
// the main thread in place of the server.
#pragma once

#include "Config.h"

namespace telvina {

// Exit status 0 when the configuration has no problem, 1 when it has (or cannot be read).
int runCheck(const st_ConfigFile& file);

} // namespace telvina
