// The configuration watcher: re-reads "TelvinaServer.txt" while the server runs and applies changes.
//
// Runs on its own detached thread, started once by runServer after the listener exists. The three
// objects it receives belong to the main thread's stack for the life of the process; after start-up
// only the watcher reads or replaces *lines.
#pragma once

#include "cOpensslServer.h"

#include <string>
#include <vector>

// The watcher thread's body.
void checkConfigFile(std::string* serverDirectory, std::vector<std::string>* lines, cOpensslServer* listener);
