// The server's start-up sequence and accept loop; runs on the main thread.
#pragma once

#include "Config.h"

#include <string>

namespace telvina {

// Reads the configuration file, sets up the provider, the phones, the listener and the watcher,
// and serves for ever. Returns 1 only when the configuration file cannot be opened.
int runServer(const st_ConfigFile& file);

// The program path up to and including its last '/'; empty when it holds none.
std::string serverDirectoryOf(const std::string& programPath);

} // namespace telvina
