#include "Reload.h"

#include "Log.h"
#include "LogRetention.h"
#include "LogText.h"
#include "Metrics.h"
#include "Openssl.h"
#include "cPhone.h"
#include "cProviderFactory.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

namespace {

const char* const configFileName = "TelvinaServer.txt";
constexpr int byeReplyLength = 23; // "error_ind SUCCESS BYE" CR LF

// A provider setting that a reload copies from the configuration when it differs.
struct st_TextSetting {
    std::string Config::*option;
    std::string st_ProviderSettings::*setting;
    bool credential; // a change makes the provider log in again
};

const st_TextSetting textSettings[] = {
    {&Config::providerHostname, &st_ProviderSettings::providerHostname, false},
    {&Config::providerPort, &st_ProviderSettings::providerPort, false},
    {&Config::providerClientId, &st_ProviderSettings::providerClientId, true},
    {&Config::providerClientSecret, &st_ProviderSettings::providerClientSecret, true},
    {&Config::providerUsername, &st_ProviderSettings::providerUsername, true},
    {&Config::providerPassword, &st_ProviderSettings::providerPassword, true},
    {&Config::providerJwt, &st_ProviderSettings::providerJwt, true},
    {&Config::providerProtocol, &st_ProviderSettings::providerProtocol, false},
    {&Config::providerSslVerificationFilename, &st_ProviderSettings::providerSslVerificationFilename, false},
    {&Config::providerSslVerificationPath, &st_ProviderSettings::providerSslVerificationPath, false},
    {&Config::providerClientKeyFile, &st_ProviderSettings::providerClientKeyFile, false},
    {&Config::providerClientCertificateFile, &st_ProviderSettings::providerClientCertificateFile, false},
};

// Copies the differing settings of config in one step, so that no request composes with half of
// them. True when a credential changed.
bool copyProviderSettings(cProvider& provider, const Config& config) {
    bool credentialChanged = false;
    provider.changeSettings([&](st_ProviderSettings& settings) {
        for (const st_TextSetting& field : textSettings) {
            if (settings.*field.setting == config.*field.option) continue;
            settings.*field.setting = config.*field.option;
            credentialChanged = credentialChanged || field.credential;
        }
        settings.providerMinProtocolVersion = config.providerMinProtocolVersion;
        settings.providerVerifyDepth = config.providerVerifyDepth;
        settings.serverLogKeepDays = config.serverLogKeepDays;
    });
    return credentialChanged;
}

// A new serverPort or serverListenAddress.
void restartOnNewEndpoint(cOpensslServer& listener, const Config& config) {
    const std::string oldPort = listener.getPort();
    const std::vector<st_Address> oldAddresses = listener.getListenAddresses();
    const std::vector<st_Address> addresses = listenAddressesOf(config.serverListenAddress);
    if (oldPort == config.serverPort && oldAddresses == addresses) return;
    // A value that is no port would leave the server listening nowhere, its clients dropped.
    if (!isPortNumber(config.serverPort)) {
        printMessage(badPortMessage(config.serverPort, oldPort) + "\n");
        listener.getLogWriter()->write("[ERROR] " + badPortMessage(config.serverPort, oldPort),
                                       listener.getIpAddress());
        return;
    }
    // The new endpoint opens first: the old one, and its clients, go only once it listens.
    const bool wasListening = listener.isListening();
    std::string reason;
    if (!listener.moveEndpoint(addresses, config.serverPort, reason)) {
        const std::string message = "Server cannot listen on port " + config.serverPort + " (" + reason +
                                    "); it keeps listening on port " + oldPort + " and keeps its clients.";
        printMessage(message + "\n");
        listener.getLogWriter()->write("[ERROR] " + message, listener.getIpAddress());
        return;
    }
    listener.disconnectClients();
    // While the old port is taken the accept loop waits to retry; it sees the new port itself, and
    // whoever holds the old port must not be asked to stop. serverIpAddress (the address the
    // phones use) need not reach the listener; this does.
    if (wasListening) stopListening(selfAddress(oldAddresses), oldPort);
}

void copyLogPath(cProvider& provider, const Config& config) {
    if (provider.settings().serverLogFilePath == config.serverLogFilePath) return;
    provider.changeSettings(
        [&](st_ProviderSettings& settings) { settings.serverLogFilePath = config.serverLogFilePath; });
}

// The listener's provider after a change of kind: a new, unpinged one, or the current one.
std::shared_ptr<cProvider> providerOfKind(cOpensslServer& listener, std::shared_ptr<cProvider> current,
                                          const Config& config) {
    if (current->settings().providerId == config.providerId) return current;
    std::shared_ptr<cProvider> replacement = cProviderFactory::CreateFactory(config, listener.getLogWriter());
    listener.setProvider(replacement);
    listener.disconnectClients();
    return replacement;
}

// The mandatory options that the running configuration's lines set and the new ones leave unset:
// a file emptied or cut short while it is saved must not move the port or drop every client.
// serverLogFilePath is no such loss: without it the log goes to its default file beside the
// program, whereas refusing the file would block every later reload until the line came back.
std::vector<std::string> droppedMandatoryOptions(const std::vector<std::string>& running,
                                                 const std::vector<std::string>& fresh) {
    const std::vector<std::string> unsetBefore = unsetMandatoryOptions(running);
    std::vector<std::string> dropped;
    for (const std::string& name : unsetMandatoryOptions(fresh))
        if (name != "serverLogFilePath" && std::find(unsetBefore.begin(), unsetBefore.end(), name) == unsetBefore.end())
            dropped.push_back(name);
    return dropped;
}

// A security option. A file that lost one (an editor saving in place, a full disk) must not turn
// it off, so a reload keeps the running value until the file names the option again with a value.
struct st_GuardedOption {
    const char* name;
    std::string Config::*value;
};

const st_GuardedOption guardedOptions[] = {
    {"serverAllowedClients", &Config::serverAllowedClients},
    {"serverTlsClientCAFile", &Config::serverTlsClientCAFile},
    {"serverPlainStli", &Config::serverPlainStli},
    {"serverClientRights", &Config::serverClientRights},
};

// Puts back into config each security option that lines drop, naming it; a change that lines do
// write is named too, so that no security option changes without a log line.
void keepDroppedSecurityOptions(const std::vector<std::string>& lines, Config& config, const Config& running,
                                LogWriter& log, const std::string& logAddress) {
    for (const st_GuardedOption& option : guardedOptions) {
        std::string& value = config.*option.value;
        const std::string& kept = running.*option.value;
        if (value == kept) continue;
        if (!optionValue(lines, option.name, "").empty()) {
            log.write(std::string("[INFO] ") + option.name + " changed from \"" + loggableInput(kept) + "\" to \"" +
                          loggableInput(value) + "\".",
                      logAddress);
            continue;
        }
        value = kept;
        const std::string message =
            std::string(option.name) + " dropped from the configuration: keeping " + loggableInput(kept);
        printMessage(message + "\n");
        log.write("[WARNING] " + message, logAddress);
    }
}

// The lines of the configuration file at path; nothing when it cannot be read, which is named
// once for the same reason (a missing file, or one that is no file or may not be read).
std::optional<std::vector<std::string>> readWatchedFile(const std::string& path, st_WatchState& state, LogWriter& log,
                                                        const std::string& logAddress) {
    std::vector<std::string> lines;
    std::string reason;
    if (readConfigLines(path, lines, &reason)) {
        state.unreadable.reset();
        return lines;
    }
    if (state.unreadable != reason) {
        const std::string message =
            std::string(configFileName) + " cannot be read: " + reason + "; the running configuration stays.";
        printMessage(message + "\n");
        log.write("[WARNING] " + message, logAddress);
        state.unreadable = reason;
    }
    return std::nullopt;
}

// True when the file at path still holds lines after settleTime. A file that is being written, or
// that was cut short and is being completed, reads differently; a whole file reads the same.
bool stillTheSame(const std::string& path, const std::vector<std::string>& lines,
                  std::chrono::milliseconds settleTime) {
    std::this_thread::sleep_for(settleTime);
    std::vector<std::string> again;
    return readConfigLines(path, again) && again == lines;
}

// The log line that ends a reload someone asked for.
std::string askedOutcomeMessage(eReloadOutcome outcome) {
    const std::string notReloaded = std::string("[WARNING] Configuration not reloaded: ") + configFileName;
    switch (outcome) {
        case eReloadOutcome::applied:
            return "[INFO] Configuration reloaded as asked.";
        case eReloadOutcome::unsettled:
            return notReloaded + " changed while it was read; the next pass reads it again.";
        case eReloadOutcome::unreadable:
            return notReloaded + " cannot be read.";
        case eReloadOutcome::refused:
            return notReloaded + " leaves mandatory options unset.";
        case eReloadOutcome::unchanged:
            break;
    }
    return std::string("[INFO] ") + configFileName + " unchanged.";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void mergePhone(cPhone& registry, const std::string& extension, const cPhone::st_PhoneSettings& settings) {
    const std::optional<cPhone::st_PhoneSettings> current = registry.findPhone(extension);
    if (current && !(settings != &*current)) return;
    registry.replacePhone(extension, settings);
}

} // namespace

void cReloadRequests::request() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested = true;
    }
    wake.notify_all();
}

bool cReloadRequests::waitFor(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool came = wake.wait_for(lock, interval, [this] { return requested; });
    requested = false;
    return came;
}

cReloadRequests& reloadRequests() {
    static cReloadRequests requests;
    return requests;
}

void checkConfigFile(std::string* serverDirectory, std::vector<std::string>* lines, cOpensslServer* listener,
                     Config running) {
    st_WatchState state;
    state.running = std::move(running);
    watchConfigFile(serverDirectory, lines, listener, std::move(state), configPollInterval);
}

void watchConfigFile(std::string* serverDirectory, std::vector<std::string>* lines, cOpensslServer* listener,
                     st_WatchState state, std::chrono::milliseconds pollInterval) {
    cLogRetention retention;
    for (bool asked = false;; asked = reloadRequests().waitFor(pollInterval)) {
        try {
            const eReloadOutcome outcome = checkConfigFileOnce(serverDirectory, lines, listener, state, asked);
            if (asked) listener->getLogWriter()->write(askedOutcomeMessage(outcome), listener->getIpAddress());
            // The rights file is watched on its own: a change of it alone applies too.
            if (outcome != eReloadOutcome::applied) listener->getRights().refresh(*listener->getLogWriter());
            listener->checkTlsFiles(); // a renewed certificate needs no edit of the configuration
            const st_ProviderSettings settings = listener->getProvider()->settings();
            retention.apply(settings.serverLogFilePath, settings.serverLogKeepDays, std::chrono::system_clock::now());
            // The lines of a reload are in the file at once, not only after the flush interval.
            if (asked || outcome == eReloadOutcome::applied) listener->getLogWriter()->flush();
        } catch (const std::exception& error) {
            listener->getLogWriter()->write(std::string("[ERROR] Configuration reload failed: ") + error.what(),
                                            listener->getIpAddress());
        } catch (...) {
            listener->getLogWriter()->write("[ERROR] Configuration reload failed.", listener->getIpAddress());
        }
    }
}

eReloadOutcome checkConfigFileOnce(std::string* serverDirectory, std::vector<std::string>* lines,
                                   cOpensslServer* listener, st_WatchState& state, bool asked) {
    LogWriter& log = *listener->getLogWriter();
    const std::string& logAddress = listener->getIpAddress();
    const std::string path = *serverDirectory + configFileName;
    std::optional<std::vector<std::string>> fresh = readWatchedFile(path, state, log, logAddress);
    if (!fresh) return eReloadOutcome::unreadable;
    if (!asked && (*fresh == *lines || state.refused == *fresh)) return eReloadOutcome::unchanged;
    if (!stillTheSame(path, *fresh, state.settleTime)) return eReloadOutcome::unsettled;
    if (const std::vector<std::string> dropped = droppedMandatoryOptions(*lines, *fresh); !dropped.empty()) {
        if (asked || state.refused != *fresh)
            log.write("[ERROR] Configuration not applied: " + joined(dropped) + " not set.", logAddress);
        state.refused = std::move(*fresh);
        return eReloadOutcome::refused;
    }
    *lines = std::move(*fresh);
    metrics().countReload();
    std::vector<std::string> messages;
    Config config = readConfig(*serverDirectory, *lines, &messages);
    logConfigMessages(log, messages, logAddress);
    keepDroppedSecurityOptions(*lines, config, state.running, log, logAddress);
    processCheckPhones(*lines, *serverDirectory, config, listener);
    checkConfiguration(listener, config);
    state.running = std::move(config);
    return eReloadOutcome::applied;
}

void logConfigMessages(LogWriter& log, const std::vector<std::string>& messages, const std::string& logAddress) {
    for (const std::string& message : messages) log.write("[WARNING] " + message, logAddress);
}

void processCheckPhones(const std::vector<std::string>& lines, const std::string& serverDirectory, Config& config,
                        cOpensslServer* listener) {
    LogWriter& log = *listener->getLogWriter();
    cPhone::Builder builder(listener->getLogWriter());
    const std::string logAddress = listener->getIpAddress(); // the listener's, as at start-up
    if (!handlePhonesSetup(lines, builder, serverDirectory, config, logAddress))
        log.write("Setting up phones failed", logAddress);
    for (const auto& [extension, settings] : builder.phones) {
        try {
            mergePhone(*listener->getPhone(), extension, settings);
        } catch (const std::exception& error) {
            log.write("[ERROR] Couldn't update phone " + extension + ": " + error.what(), logAddress);
        }
    }
    listener->getPhone()->resolveSenders(); // a phone's name may stand for a new address now
    listener->getPhone()->scheduleChecks(std::chrono::seconds(config.phoneCheckInterval));
}

void checkConfiguration(cOpensslServer* listener, const Config& config) {
    restartOnNewEndpoint(*listener, config);
    listener->setDeviceInformation(config.serverDeviceInformation);
    listener->configureAccess(config);
    listener->getRights().configure(config.serverClientRights, *listener->getLogWriter());
    listener->configureTls(config);
    std::shared_ptr<cProvider> provider = listener->getProvider();
    copyLogPath(*provider, config);
    provider = providerOfKind(*listener, provider, config);
    if (copyProviderSettings(*provider, config)) provider->setAccessToken("");
}

void stopListening(const std::string& address, const std::string& port) {
    shouldStop.exchange(true);
    // The connection is closed and released when it goes out of scope.
    Openssl connection(address, port, "HTTP", "", "", 0, 0);
    if (!connection.connect() || !connection.writeAll("BYE\r\n")) return;
    char reply[byeReplyLength];
    BIO_read(connection.getWeb(), reply, byeReplyLength);
}
