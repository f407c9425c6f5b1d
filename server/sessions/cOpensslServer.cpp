#include "cOpensslServer.h"

// Placeholder: replaced by the listener.
std::atomic<bool> shouldStop{false};

cOpensslServer::cOpensslServer(std::shared_ptr<cProvider> p, cPhone* ph, std::string ip, std::string pt)
    : provider(std::move(p)), phone(ph), ipAddress(std::move(ip)), port(std::move(pt)) {}
void cOpensslServer::initServer() {}
void cOpensslServer::deinitServer() {}
void cOpensslServer::addSocket(int) {}
void cOpensslServer::removeSocket(int) {}
void cOpensslServer::disconnectClients() {}
std::shared_ptr<cProvider> cOpensslServer::getProvider() const { std::lock_guard<std::mutex> g(fieldsMutex); return provider; }
void cOpensslServer::setProvider(std::shared_ptr<cProvider> p) { std::lock_guard<std::mutex> g(fieldsMutex); provider = std::move(p); }
std::string cOpensslServer::getPort() const { std::lock_guard<std::mutex> g(fieldsMutex); return port; }
void cOpensslServer::setPort(std::string p) { std::lock_guard<std::mutex> g(fieldsMutex); port = std::move(p); }
std::vector<int> cOpensslServer::getSockets() const { std::lock_guard<std::mutex> g(socketsMutex); return sockets; }
bool cOpensslServerNoSsl::accept() { return false; }
