// The listening endpoint (an OpenSSL accept BIO), the registry of connected client sockets and
// the accept loop that starts one detached session thread per connection.
//
// Threads: accept/initServer/deinitServer run on the main thread; session threads call
// removeSocket and getProvider; the watcher thread calls disconnectClients, setProvider and setPort.
// socketsMutex guards sockets; fieldsMutex guards provider and port.
#pragma once

#include "cPhone.h"
#include "cProvider.h"

#include <openssl/bio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Set by the watcher to make the accept loop return for a restart; cleared by accept.
extern std::atomic<bool> shouldStop;

class cOpensslServer {
public:
    cOpensslServer(std::shared_ptr<cProvider> provider, cPhone* phone, std::string ipAddress, std::string port);
    virtual ~cOpensslServer() = default;

    // True when it stopped because a restart was requested, false when the endpoint failed.
    virtual bool accept() = 0;
    void initServer();
    void deinitServer();
    void addSocket(int socket);
    void removeSocket(int socket);
    void disconnectClients();

    std::shared_ptr<cProvider> getProvider() const;
    void setProvider(std::shared_ptr<cProvider> newProvider);
    std::string getPort() const;
    void setPort(std::string newPort);
    cPhone* getPhone() const { return phone; }
    const std::string& getIpAddress() const { return ipAddress; }
    std::vector<int> getSockets() const;

protected:
    BIO* connection = nullptr;
    BIO* acceptBio = nullptr;
    BIO* bufferBio = nullptr;
    std::shared_ptr<cProvider> provider;   // guarded by fieldsMutex
    cPhone* phone;
    std::string ipAddress;
    std::string port;                      // guarded by fieldsMutex
    std::vector<int> sockets;              // guarded by socketsMutex
    mutable std::mutex socketsMutex;
    mutable std::mutex fieldsMutex;
    bool bound = false;
};

class cOpensslServerNoSsl : public cOpensslServer {
public:
    using cOpensslServer::cOpensslServer;
    bool accept() override;
};

// The session body of one accepted connection; owns and frees connection.
void communicate(cOpensslServer* listener, cClientConnection* connection, std::string clientAddress);
