#include "cProvider.h"

// Placeholder: replaced by the provider services.
st_ProviderSettings st_ProviderSettings::fromConfig(const Config&) { return {}; }
cProvider::cProvider(st_ProviderSettings s) : state(std::move(s)) {}
st_ProviderSettings cProvider::settings() const { std::lock_guard<std::mutex> g(stateMutex); return state; }
void cProvider::changeSettings(const std::function<void(st_ProviderSettings&)>& edit) {
    std::lock_guard<std::mutex> g(stateMutex);
    edit(state);
}
std::string cProvider::getAccessToken() const { std::lock_guard<std::mutex> g(stateMutex); return accessToken; }
void cProvider::setAccessToken(std::string t) { std::lock_guard<std::mutex> g(stateMutex); accessToken = std::move(t); }
std::unique_ptr<Openssl> cProvider::makeConnection() const { return nullptr; }
void cProvider::updateLog(std::string, std::string) {}
std::string cProvider::makeHeaders(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) { return {}; }
std::string cProvider::makeBody(const std::string&) { return {}; }
std::string cProvider::setAuth(const std::string&, const std::string&) { return {}; }
std::string cProvider::base64(const std::string&) { return {}; }
int32_t cProvider::getPostBody(BIO*, std::string&) { return -1; }
std::string cProvider::pingProvider(const std::string&) { return "not ok"; }
std::string cProvider::getIpAddressFromSocket(int) { return {}; }
std::string cProvider::getServerIpAddressFromSocket(int) { return {}; }
