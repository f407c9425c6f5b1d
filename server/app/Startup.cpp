#include "Startup.h"

#include "Config.h"
#include "ConfigCheck.h"
#include "DescriptorLimit.h"
#include "ListenRetry.h"
#include "Log.h"
#include "LogWriter.h"
#include "MemoryArenas.h"
#include "Metrics.h"
#include "OsSockets.h"
#include "Reload.h"
#include "ServerParts.h"
#include "ServiceNotify.h"
#include "ServiceStatus.h"
#include "Stopping.h"
#include "cOutputDrainer.h"
#include "cPhoneRegistry.h"
#include "cProviderFactory.h"
#include "cSessionLoop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace telvina {

namespace {

constexpr auto retryStep = std::chrono::milliseconds(100);

void pingOnce(cProvider& provider, const Config& config) {
    provider.updateLog("Ping provider", config.providerHostname);
    const std::string outcome = provider.pingProvider(config.providerPingString);
    provider.updateLog(outcome == "ok" ? eLogLevel::info : eLogLevel::warning, outcome, config.providerHostname);
}

// Every client holds a descriptor, so the server takes all the system allows it.
void logDescriptorLimit(LogWriter& log, long limit) {
    log.write(limit < 0 ? std::string("[INFO] Open descriptors: no limit")
                        : "[INFO] Open descriptors: at most " + std::to_string(limit),
              "0.0.0.0");
}

std::unique_ptr<cPhoneRegistry> setUpPhones(const std::vector<std::string>& lines, const std::string& serverDirectory,
                                            Config& config, const std::shared_ptr<LogWriter>& log) {
    cPhoneRegistry::Builder builder(log);
    std::string logAddress = "0.0.0.0";
    bool done = false;
    // Whatever a phone entry or definition file holds, the server starts with the phones it could read.
    try {
        done = handlePhonesSetup(lines, builder, serverDirectory, config, logAddress);
    } catch (const std::exception& error) {
        log->write(std::string("[ERROR] ") + error.what(), logAddress);
    }
    if (!done) log->write(eLogLevel::error, "Setting up phones failed", logAddress);
    recordPhoneSetup(builder);
    return builder.build(logAddress);
}

// The 30 seconds before the endpoint is tried again, during which the loop still shows that it
// is alive. A reload that gives the listener another port or other addresses ends the wait early,
// so a corrected serverPort or serverListenAddress takes effect within the reload's 5 seconds.
void waitBeforeRetry(cServiceNotifier& notifier, const cListener& listener, const std::string& failedPort,
                     const std::vector<st_Address>& failedAddresses) {
    const auto until = std::chrono::steady_clock::now() + listenRetryDelay;
    const auto beat = notifier.heartbeatInterval().count() > 0 ? notifier.heartbeatInterval() : listenRetryDelay;
    const auto step = std::min<std::chrono::steady_clock::duration>(beat, retryStep);
    const auto unchanged = [&] {
        return listener.getPort() == failedPort && listener.getListenAddresses() == failedAddresses;
    };
    for (auto now = std::chrono::steady_clock::now(); now < until && unchanged();
         now = std::chrono::steady_clock::now()) {
        notifier.heartbeat();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
    }
}

std::size_t phoneEntriesOf(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), isPhoneEntry));
}

// Serves until the process ends.
[[noreturn]] void acceptLoop(st_ServerParts& server, LogWriter& log, cServiceNotifier& notifier) {
    cListener& listener = server.listener;
    const std::string& logAddress = server.services.logAddress;
    // A hung session loop serves no client, though the accept loop still runs: it stops the pings too.
    const auto heartbeat = [&notifier] {
        if (cSessionLoop::instance().responsive()) notifier.heartbeat();
    };
    listener.setAcceptHooks({[&notifier] { notifier.listening(); }, heartbeat, notifier.heartbeatInterval()});
    for (;;) {
        listener.initServer();
        // From the first try of the port on, the status tells how the server runs.
        notifier.reportStatus([&server] { return serviceStatusText(serviceFacts(*server.services.phones)); });
        if (listener.accept()) {
            log.write("Server restart", logAddress);
            listener.deinitServer();
            continue;
        }
        const std::string port = listener.getPort();
        const std::vector<st_Address> addresses = listener.getListenAddresses();
        log.write(eLogLevel::error, "Server cannot access the port or IP address.", logAddress);
        log.write(eLogLevel::error, "Retry in 30 seconds.", logAddress);
        reportListenRetry(log, logAddress, "port", port, listener.listenFailure());
        listener.deinitServer();
        waitBeforeRetry(notifier, listener, port, addresses);
    }
}

} // namespace

std::string serverDirectoryOf(const std::string& programPath) {
    size_t slash = programPath.rfind('/');
    return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

int runServer(const st_ConfigFile& file) {
    boundMallocArenas(); // before the first thread
    // A client that goes away mid-write must cost that session only, never the process.
    os::ignoreBrokenPipe();
    cServiceNotifier notifier;
    notifier.status("Starting: reading the configuration");
    blockServiceSignals();
    const long descriptorLimit = raiseDescriptorLimit();

    std::vector<std::string> lines;
    std::string unreadable;
    if (!readConfigLines(file.path, lines, &unreadable)) {
        printMessage(unreadableConfigMessage(file.name, unreadable));
        return 1;
    }
    std::vector<st_ConfigProblem> problems;
    Config config = readOptions(file.directory, lines, problems);
    // The one log writer of the server: every provider, the phones and the sessions write through it.
    const auto log = std::make_shared<LogWriter>(config.serverLogFilePath, config.serverLogLevel);
    reportProblems(problems, *log, "0.0.0.0");
    std::shared_ptr<cProvider> provider = cProviderFactory::CreateFactory(config, log);
    logDescriptorLimit(*log, descriptorLimit);
    // Their threads and descriptors belong to the server from the start, before any client can
    // have taken the descriptors.
    cOutputDrainer::instance();
    cSessionLoop::instance();
    startSignalThread(
        log, [&notifier] { notifier.stopping(); }, [] { reloadRequests().request(); });
    notifier.status("Starting: asking the provider");
    pingOnce(*provider, config);
    const std::size_t entries = phoneEntriesOf(lines);
    notifier.status("Starting: setting up " + std::to_string(entries) + (entries == 1 ? " phone" : " phones"));
    std::unique_ptr<cPhoneRegistry> phones = setUpPhones(lines, file.directory, config, log);
    phones->setEventHistoryLimits(
        {static_cast<std::size_t>(config.serverEventHistory), std::chrono::minutes(config.serverEventHistoryMinutes)});
    phones->scheduleChecks(std::chrono::seconds(config.phoneCheckInterval));

    st_ServerParts server(provider, phones.get(), "0.0.0.0", config.serverPort);
    server.listener.setListenAddresses(listenAddressesOf(config.serverListenAddress));
    // Before the TLS port opens, whose first session may be a scrape.
    metrics().setListenerQuery([&server] { return server.listenerStates(); });
    server.services.setDeviceInformation(config.serverDeviceInformation);
    server.services.configureAccess(config);
    server.services.rights.configure(config.serverClientRights, *log);
    server.tls.configureTls(config);
    std::thread(checkConfigFile, file, &lines, &server, config).detach();
    acceptLoop(server, *log, notifier);
}

} // namespace telvina
