// The server's start-up sequence and accept loop; runs on the main thread.
#pragma once

#include <string>

// Finds the server directory in programPath (up to and including its last '/'), reads
// "TelvinaServer.txt" there, sets up the provider, the phones, the listener and the watcher, and
// serves for ever. Returns 1 only when the configuration file cannot be opened.
int runServer(const std::string& programPath);

// The program path up to and including its last '/'; empty when it holds none.
std::string serverDirectoryOf(const std::string& programPath);
