#include "Reload.h"

#include "ConfigCheck.h"
#include "ConfigOptions.h"
#include "Log.h"
#include "LogRetention.h"
#include "LogText.h"
#include "Metrics.h"
#include "cPhoneRegistry.h"
#include "cProviderFactory.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

namespace telvina {

namespace {

// Copies the provider's settings of config in one step, so that no request composes with half of
// them; a credential that changed since running makes the provider log in again.
void copyProviderSettings(cProvider& provider, const Config& running, const Config& config) {
    const st_ProviderSettings fresh = st_ProviderSettings::fromConfig(config);
    provider.changeSettings([&fresh](st_ProviderSettings& settings) { settings = fresh; });
    const auto loginChanged = [&](const st_Option& option) {
        return option.reload == eOnReload::logsInAgain && !sameOptionValue(option, running, config);
    };
    if (std::any_of(configOptions().begin(), configOptions().end(), loginChanged)) provider.setAccessToken("");
}

// A new serverPort or serverListenAddress.
void restartOnNewEndpoint(st_ServerParts& server, const Config& config) {
    cListener& listener = server.listener;
    const std::string oldPort = listener.getPort();
    const std::vector<st_Address> addresses = listenAddressesOf(config.serverListenAddress);
    if (oldPort == config.serverPort && listener.getListenAddresses() == addresses) return;
    // The new endpoint opens first: the old one, and its clients, go only once it listens.
    const bool wasListening = listener.isListening();
    std::string reason;
    if (!listener.moveEndpoint(addresses, config.serverPort, reason)) {
        const std::string message = "Server cannot listen on port " + config.serverPort + " (" + reason +
                                    "); it keeps listening on port " + oldPort + " and keeps its clients.";
        printMessage(message + "\n");
        server.services.log->write("[ERROR] " + message, server.services.logAddress);
        return;
    }
    server.services.registry.disconnectClients();
    // While the old port is taken the accept loop waits to retry; it sees the new port itself.
    if (wasListening) listener.restart();
}

// The change is written at info under whichever of the two levels writes it, so that the log says
// why its info lines stop or start.
void applyLogLevel(LogWriter& log, eLogLevel level, const std::string& logAddress) {
    if (log.level() == level) return;
    const std::string message = std::string("[INFO] serverLogLevel changed from ") + logLevelName(log.level()) +
                                " to " + logLevelName(level) + ".";
    const bool writtenBefore = log.writes(eLogLevel::info);
    if (writtenBefore) log.write(message, logAddress);
    log.setLevel(level);
    if (!writtenBefore) log.write(message, logAddress);
}

// The server's provider after a change of kind: a new, unpinged one, or the current one.
std::shared_ptr<cProvider> providerOfKind(cServices& services, std::shared_ptr<cProvider> current,
                                          const Config& config) {
    if (current->settings().providerId == config.providerId) return current;
    std::shared_ptr<cProvider> replacement = cProviderFactory::CreateFactory(config, services.log);
    services.setProvider(replacement);
    services.registry.disconnectClients();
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

// Puts back into config what a reload leaves as it is: each option read at start-up only, and each
// security option that lines drop (no line, or an empty value) while another value is in force. A
// file that lost a security option (an editor saving in place, a full disk) must not turn it off,
// so the running value stays until the file names the option again with a value. The security
// options put back.
std::vector<const st_Option*> keepRunningValues(const std::vector<std::string>& lines, Config& config,
                                                const Config& running) {
    std::vector<const st_Option*> kept;
    for (const st_Option& option : configOptions()) {
        if (option.reload == eOnReload::startUpOnly) copyOptionValue(option, running, config);
        if (option.reload != eOnReload::keptIfDropped || sameOptionValue(option, config, running) ||
            !optionValue(lines, option.name, "").empty())
            continue;
        copyOptionValue(option, running, config);
        kept.push_back(&option);
    }
    return kept;
}

// Names each security option that was kept, and each change of one, so that no security option
// changes without a log line.
void logSecurityOptions(const std::vector<const st_Option*>& kept, const Config& config, const Config& running,
                        LogWriter& log, const std::string& logAddress) {
    for (const st_Option& option : configOptions()) {
        if (option.reload != eOnReload::keptIfDropped) continue;
        const std::string& value = optionText(config, option);
        const std::string& before = optionText(running, option);
        if (std::find(kept.begin(), kept.end(), &option) != kept.end()) {
            const std::string message =
                std::string(option.name) + " dropped from the configuration: keeping " + loggableInput(before);
            printMessage(message + "\n");
            log.write("[WARNING] " + message, logAddress);
        } else if (value != before) {
            log.write(std::string("[INFO] ") + option.name + " changed from \"" + loggableInput(before) + "\" to \"" +
                          loggableInput(value) + "\".",
                      logAddress);
        }
    }
}

// The lines of the configuration file at path; nothing when it cannot be read, which is named
// once for the same reason (a missing file, or one that is no file or may not be read).
std::optional<std::vector<std::string>> readWatchedFile(const st_ConfigFile& file, st_WatchState& state, LogWriter& log,
                                                        const std::string& logAddress) {
    std::vector<std::string> lines;
    std::string reason;
    if (readConfigLines(file.path, lines, &reason)) {
        state.unreadable.reset();
        return lines;
    }
    if (state.unreadable != reason) {
        const std::string message = file.name + " cannot be read: " + reason + "; the running configuration stays.";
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
std::string askedOutcomeMessage(eReloadOutcome outcome, const std::string& fileName) {
    const std::string notReloaded = "[WARNING] Configuration not reloaded: " + fileName;
    switch (outcome) {
        case eReloadOutcome::applied:
            return "[INFO] Configuration reloaded as asked.";
        case eReloadOutcome::unsettled:
            return notReloaded + " changed while it was read; the next pass reads it again.";
        case eReloadOutcome::unreadable:
            return notReloaded + " cannot be read.";
        case eReloadOutcome::refused:
            return notReloaded + " holds errors; the running configuration stays.";
        case eReloadOutcome::unchanged:
            break;
    }
    return "[INFO] " + fileName + " unchanged.";
}

void mergePhone(cPhoneRegistry& registry, const std::string& extension,
                const cPhoneRegistry::st_PhoneSettings& settings) {
    const std::optional<cPhoneRegistry::st_PhoneSettings> current = registry.findPhone(extension);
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

void checkConfigFile(st_ConfigFile file, std::vector<std::string>* lines, st_ServerParts* server, Config running) {
    st_WatchState state;
    state.running = std::move(running);
    watchConfigFile(file, lines, server, std::move(state), configPollInterval);
}

void watchConfigFile(const st_ConfigFile& file, std::vector<std::string>* lines, st_ServerParts* server,
                     st_WatchState state, std::chrono::milliseconds pollInterval) {
    cLogRetention retention;
    for (bool asked = false;; asked = reloadRequests().waitFor(pollInterval)) {
        try {
            const eReloadOutcome outcome = checkConfigFileOnce(file, lines, server, state, asked);
            if (asked)
                server->services.log->write(askedOutcomeMessage(outcome, file.name), server->services.logAddress);
            // The rights file is watched on its own: a change of it alone applies too.
            if (outcome != eReloadOutcome::applied) server->services.rights.refresh(*server->services.log);
            server->tls.checkTlsFiles(); // a renewed certificate needs no edit of the configuration
            retention.apply(state.running.serverLogFilePath, state.running.serverLogKeepDays,
                            std::chrono::system_clock::now(), *server->services.log, server->services.logAddress);
            // The lines of a reload are in the file at once, not only after the flush interval.
            if (asked || outcome == eReloadOutcome::applied) server->services.log->flush();
        } catch (const std::exception& error) {
            server->services.log->write(std::string("[ERROR] Configuration reload failed: ") + error.what(),
                                        server->services.logAddress);
        } catch (...) {
            server->services.log->write("[ERROR] Configuration reload failed.", server->services.logAddress);
        }
    }
}

eReloadOutcome checkConfigFileOnce(const st_ConfigFile& file, std::vector<std::string>* lines, st_ServerParts* server,
                                   st_WatchState& state, bool asked) {
    LogWriter& log = *server->services.log;
    const std::string& logAddress = server->services.logAddress;
    std::optional<std::vector<std::string>> fresh = readWatchedFile(file, state, log, logAddress);
    if (!fresh) return eReloadOutcome::unreadable;
    if (!asked && (*fresh == *lines || state.refused == *fresh)) return eReloadOutcome::unchanged;
    if (!stillTheSame(file.path, *fresh, state.settleTime)) return eReloadOutcome::unsettled;
    std::vector<st_ConfigProblem> problems;
    Config config = readConfig(file.directory, *fresh, problems);
    const std::vector<const st_Option*> kept = keepRunningValues(*fresh, config, state.running);
    // The access options are judged as they will apply, a dropped security option at its kept value.
    appendAccessProblems(config, *fresh, problems);
    if (const std::optional<std::string> refusal = refusalMessage(droppedMandatoryOptions(*lines, *fresh), problems)) {
        if (asked || state.refused != *fresh) {
            printMessage(*refusal + "\n");
            log.write("[ERROR] " + *refusal, logAddress);
        }
        state.refused = std::move(*fresh);
        return finishReload(eReloadOutcome::refused);
    }
    *lines = std::move(*fresh);
    reportProblems(problems, log, logAddress);
    logSecurityOptions(kept, config, state.running, log, logAddress);
    processCheckPhones(*lines, file.directory, config, server);
    checkConfiguration(server, state.running, config);
    state.running = std::move(config);
    return finishReload(eReloadOutcome::applied);
}

eReloadOutcome finishReload(eReloadOutcome outcome) {
    metrics().recordReload(outcome == eReloadOutcome::applied ? eReloadResult::applied : eReloadResult::refused);
    return outcome;
}

void processCheckPhones(const std::vector<std::string>& lines, const std::string& serverDirectory, Config& config,
                        st_ServerParts* server) {
    LogWriter& log = *server->services.log;
    cPhoneRegistry::Builder builder(server->services.log);
    const std::string logAddress = server->services.logAddress; // the listener's, as at start-up
    if (!handlePhonesSetup(lines, builder, serverDirectory, config, logAddress))
        log.write(eLogLevel::error, "Setting up phones failed", logAddress);
    recordPhoneSetup(builder);
    for (const auto& [extension, settings] : builder.phones) {
        try {
            mergePhone(*server->services.phones, extension, settings);
        } catch (const std::exception& error) {
            log.write("[ERROR] Couldn't update phone " + extension + ": " + error.what(), logAddress);
        }
    }
    server->services.phones->resolveSenders(); // a phone's name may stand for a new address now
    server->services.phones->scheduleChecks(std::chrono::seconds(config.phoneCheckInterval));
}

void checkConfiguration(st_ServerParts* server, const Config& running, const Config& config) {
    cServices& services = server->services;
    applyLogLevel(*services.log, config.serverLogLevel, services.logAddress);
    services.log->setPath(config.serverLogFilePath); // from the next line on
    restartOnNewEndpoint(*server, config);
    services.setDeviceInformation(config.serverDeviceInformation);
    services.configureAccess(config);
    services.rights.configure(config.serverClientRights, *services.log);
    server->tls.configureTls(config);
    std::shared_ptr<cProvider> provider = providerOfKind(services, services.provider(), config);
    copyProviderSettings(*provider, running, config);
}

void recordPhoneSetup(const cPhoneRegistry::Builder& builder) {
    st_PhoneSetup setup{builder.entries, {}, builder.failedEntries};
    for (const auto& phone : builder.phones) setup.phones.push_back(phone.first);
    metrics().setPhoneSetup(std::move(setup));
}

} // namespace telvina
