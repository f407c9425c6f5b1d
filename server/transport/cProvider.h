// Base class of the provider kinds: provider settings, the log writer, request composition,
// response classification, Base64, URL coding and socket addresses.
//
// Threads: every thread of the server logs and composes through a provider while the watcher
// thread changes its settings on a reload. The settings and accessToken are guarded by stateMutex
// and read as copies; logFile keeps the day's log file open and writes each line without a lock.
#pragma once

#include "Config.h"
#include "LogFile.h"
#include "Openssl.h"
#include "cCurl.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct st_ProviderSettings {
    std::string providerId;
    std::string providerHostname;
    std::string providerPort;
    std::string providerClientId;
    std::string providerClientSecret;
    std::string providerUsername;
    std::string providerPassword;
    std::string providerProtocol;
    std::string providerSslVerificationFilename;
    std::string providerSslVerificationPath;
    std::string serverLogFilePath;
    int32_t providerMinProtocolVersion = 769;
    int32_t providerVerifyDepth = 4;
    std::string providerJwt;
    std::string providerClientKeyFile;
    std::string providerClientCertificateFile;
    int32_t serverLogKeepDays = 0;

    static st_ProviderSettings fromConfig(const Config& config);
};

class cProvider {
public:
    explicit cProvider(st_ProviderSettings settings);
    virtual ~cProvider() = default;
    cProvider(const cProvider&) = delete;
    cProvider& operator=(const cProvider&) = delete;

    // Takes a raw command (a JSON object line) and returns the reply line without line end.
    virtual std::string sendHttpRequest(const std::string& command) = 0;

    // Settings, copied under stateMutex; changeSettings runs edit under it (reload, tests), so edit
    // must not call back into the provider (updateLog takes stateMutex).
    st_ProviderSettings settings() const;
    void changeSettings(const std::function<void(st_ProviderSettings&)>& edit);
    std::string getAccessToken() const;
    void setAccessToken(std::string token);

    // A connection object for the provider, from a copy of the current settings.
    std::unique_ptr<Openssl> makeConnection() const;

    // Appends one line to today's log file.
    void updateLog(std::string message, std::string logAddress);

    static std::string makeHeaders(const std::string& host, const std::string& method, const std::string& resource,
                                   const std::string& extraHeaders, const std::string& contentType,
                                   const std::string& accept);
    static std::string makeBody(const std::string& body);
    static std::string setAuth(const std::string& username, const std::string& password);
    static std::string base64(const std::string& text);

    // Reads a response from connection (the web chain of an Openssl); fills body; returns the status class.
    int32_t getPostBody(BIO* connection, std::string& body);

    // "ok" when the reply to pingString holds "SUCCESS" after its first character, "not ok" otherwise.
    std::string pingProvider(const std::string& pingString);

    std::string getIpAddressFromSocket(int socket);
    std::string getServerIpAddressFromSocket(int socket);

    cCurl curl;

protected:
    mutable std::mutex stateMutex;   // guards state and accessToken
    st_ProviderSettings state;
    std::string accessToken;

private:
    // getPostBody's work on the buffering BIO that it put over the connection.
    int32_t readResponse(BIO* buffer, std::string& body);
    // The address that lookup (getpeername or getsockname) gives for socket, as text.
    std::string socketAddress(int socket, int (*lookup)(int, sockaddr*, socklen_t*));

    cLogFile logFile;                // any thread; locks of its own
};
