// The configuration watcher: re-reads "TelvinaServer.txt" while the server runs and applies changes.
//
// Runs on its own detached thread, started once by runServer after the listener exists. The three
// objects it receives belong to the main thread's stack for the life of the process; after start-up
// only the watcher reads or replaces *lines.
//
// What a reload changes is shared with the session threads, and each change goes through the lock
// of its owner: the listener's port and provider through setPort/setProvider (fieldsMutex), the
// provider's settings and accessToken through changeSettings/setAccessToken (stateMutex), the
// phone registry through replacePhone (registryMutex). A session holds its own shared pointer to
// the provider for the length of a request, so it finishes that request with the provider it began
// with.
#pragma once

#include "Config.h"
#include "cOpensslServer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The server's interval between two reads of the configuration file.
constexpr std::chrono::milliseconds configPollInterval = std::chrono::seconds(5);

// The watcher thread's body: watchConfigFile with the server's interval. Never returns.
[[noreturn]] void checkConfigFile(std::string* serverDirectory, std::vector<std::string>* lines,
                                  cOpensslServer* listener);

// One pass at once, then one after every pollInterval, for ever: the configuration file, then the
// TLS port's files. A pass that fails is logged and the next one runs as usual.
[[noreturn]] void watchConfigFile(std::string* serverDirectory, std::vector<std::string>* lines,
                                  cOpensslServer* listener, std::chrono::milliseconds pollInterval);

// One pass: reads the file; when it cannot be read, or its lines equal *lines, nothing happens.
// When it leaves unset a mandatory option that *lines sets, it is not applied: the error is logged
// (once for the same lines, when refused keeps the lines refused last) and everything stays.
// Otherwise replaces *lines, parses them, merges the phones and applies the options. True when
// it reloaded.
bool checkConfigFileOnce(std::string* serverDirectory, std::vector<std::string>* lines, cOpensslServer* listener,
                         std::optional<std::vector<std::string>>* refused = nullptr);

// Sets up the phones of lines with a fresh builder and merges them into the listener's registry:
// a changed phone is replaced, a new extension joins, a phone no longer named stays.
void processCheckPhones(const std::vector<std::string>& lines, const std::string& serverDirectory, Config& config,
                        cOpensslServer* listener);

// Applies the options of config to the listener and its provider: a new serverPort restarts the
// listener once the new port listens (a port that cannot listen leaves the running port and its
// clients), a new providerId replaces the provider (both disconnect every client), other provider
// settings are copied, and a changed credential makes the provider log in again.
void checkConfiguration(cOpensslServer* listener, const Config& config);

// Sets shouldStop and wakes the accept loop with a connection to address and port that says BYE.
void stopListening(const std::string& address, const std::string& port);
