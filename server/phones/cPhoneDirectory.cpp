#include "cPhoneDirectory.h"

#include <algorithm>
#include <mutex>

namespace telvina {

cPhoneDirectory::cPhoneDirectory(PhoneTable table) : phones(std::move(table)) {
    for (const auto& entry : phones) eventLineCounts.try_emplace(entry.first, 0);
    resolveSenders();
}

std::optional<st_PhoneSettings> cPhoneDirectory::findPhone(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    auto found = phones.find(extension);
    if (found == phones.end()) return std::nullopt;
    return found->second;
}

std::optional<st_HttpRequestOptions> cPhoneDirectory::findRequest(const std::string& extension,
                                                                  ePhoneRequest kind) const {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    auto found = phones.find(extension);
    if (found == phones.end()) return std::nullopt;
    const st_HttpRequestOptions* request = found->second.requestFor(kind);
    return request == nullptr ? st_HttpRequestOptions{} : *request;
}

void cPhoneDirectory::replacePhone(const std::string& extension, const st_PhoneSettings& settings) {
    std::vector<st_Address> addresses = resolveHost(settings.ipAddress);
    std::unique_lock<std::shared_mutex> guard(directoryMutex);
    phones.insert_or_assign(extension, settings);
    eventLineCounts.try_emplace(extension, 0);
    senderAddresses.insert_or_assign(extension, std::move(addresses));
}

bool cPhoneDirectory::replacePhoneIfUnchanged(const std::string& extension, const st_PhoneSettings& seen,
                                              const st_PhoneSettings& settings) {
    std::unique_lock<std::shared_mutex> guard(directoryMutex);
    auto found = phones.find(extension);
    if (found == phones.end() || found->second != &seen) return false;
    found->second = settings;
    return true;
}

std::vector<std::string> cPhoneDirectory::extensions() const {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    std::vector<std::string> names;
    names.reserve(phones.size());
    for (const auto& entry : phones) names.push_back(entry.first);
    return names;
}

std::optional<std::string> cPhoneDirectory::phoneAddress(const std::string& extension) const {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    auto found = phones.find(extension);
    if (found == phones.end()) return std::nullopt;
    return found->second.ipAddress;
}

void cPhoneDirectory::resolveSenders() {
    std::vector<std::pair<std::string, std::string>> hosts;
    {
        std::shared_lock<std::shared_mutex> guard(directoryMutex);
        for (const auto& [extension, settings] : phones) hosts.emplace_back(extension, settings.ipAddress);
    }
    std::vector<std::pair<std::string, std::vector<st_Address>>> resolved;
    for (const auto& [extension, host] : hosts) resolved.emplace_back(extension, resolveHost(host));
    std::unique_lock<std::shared_mutex> guard(directoryMutex);
    for (auto& [extension, addresses] : resolved) senderAddresses.insert_or_assign(extension, std::move(addresses));
}

bool cPhoneDirectory::isTrustedSender(const std::string& extension, const std::string& senderAddress) const {
    const std::optional<st_Address> sender = parseAddress(senderAddress);
    if (!sender) return false;
    if (isLoopback(*sender)) return true;
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    auto found = senderAddresses.find(extension);
    if (found == senderAddresses.end()) return false;
    return std::find(found->second.begin(), found->second.end(), *sender) != found->second.end();
}

bool cPhoneDirectory::isPhoneAddress(const st_Address& address) const {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    for (const auto& [extension, addresses] : senderAddresses)
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return true;
    return false;
}

std::optional<cPhoneDirectory::st_EventCount> cPhoneDirectory::countEventLine(const std::string& extension) {
    std::shared_lock<std::shared_mutex> guard(directoryMutex);
    auto count = eventLineCounts.find(extension);
    auto phone = phones.find(extension);
    if (count == eventLineCounts.end() || phone == phones.end()) return std::nullopt;
    return st_EventCount{count->second.fetch_add(1, std::memory_order_relaxed) + 1, phone->second.kind};
}

} // namespace telvina
