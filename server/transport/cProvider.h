// Base class of the provider kinds: provider settings and login token, the reading and
// classification of the provider's responses, the start-up ping and the provider's log.
//
// Threads: session, raw-command and refresher threads use a provider while the watcher thread
// changes its settings on a reload. The settings and accessToken are guarded by stateMutex and
// read as copies; log is fixed at construction and has locks of its own (a reload moves the log
// through the writer itself).
#pragma once

#include "Config.h"
#include "HttpRequest.h"
#include "LogWriter.h"
#include "cHttpExchange.h"

#include <openssl/bio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace telvina {

struct st_ProviderSettings {
    std::string providerId;
    std::string providerHostname;
    std::string providerPort;
    std::string providerClientId;
    std::string providerClientSecret;
    std::string providerUsername;
    std::string providerPassword;
    std::string providerJwt;
    st_TlsClientSettings tls;

    static st_ProviderSettings fromConfig(const Config& config);
};

class cProvider {
public:
    // Logs through log (not null), which other parts of the server share.
    cProvider(st_ProviderSettings settings, std::shared_ptr<LogWriter> log);
    virtual ~cProvider() = default;
    cProvider(const cProvider&) = delete;
    cProvider& operator=(const cProvider&) = delete;

    // Takes a raw command (a JSON object line) and returns the reply line without line end; with
    // httpStatus, also the provider's HTTP status (0 when the provider was not asked or gave none).
    virtual std::string sendHttpRequest(const std::string& command, int32_t* httpStatus) = 0;
    std::string sendHttpRequest(const std::string& command) { return sendHttpRequest(command, nullptr); }

    // Settings, copied under stateMutex; changeSettings runs edit under it (reload, tests), so edit
    // must not call back into the provider.
    st_ProviderSettings settings() const;
    void changeSettings(const std::function<void(st_ProviderSettings&)>& edit);
    std::string getAccessToken() const;
    void setAccessToken(std::string token);

    // A connection object for the provider, from a copy of the current settings.
    std::unique_ptr<cHttpExchange> makeConnection() const;

    // Appends one line to today's log file (through logWriter), at the level of message's tag or
    // at the level given (LogWriter::write).
    void updateLog(std::string message, std::string logAddress);
    void updateLog(eLogLevel level, std::string message, std::string logAddress);
    const std::shared_ptr<LogWriter>& logWriter() const { return log; }

    // Reads a response from connection (the web chain of a cHttpExchange); fills body; returns the status
    // class. With status, also the whole status code (0 when there is none).
    int32_t getPostBody(BIO* connection, std::string& body, int32_t* status = nullptr);

    // "ok" when the reply to pingString holds "SUCCESS" after its first character, "not ok" otherwise.
    std::string pingProvider(const std::string& pingString);

protected:
    mutable std::mutex stateMutex; // guards state and accessToken
    st_ProviderSettings state;
    std::string accessToken;

private:
    // getPostBody's work on the buffering BIO that it put over the connection.
    int32_t readResponse(BIO* buffer, std::string& body, int32_t* status);

    const std::shared_ptr<LogWriter> log; // never null
};

} // namespace telvina
