// Helpers shared by the transport tests: a temporary folder, one set of test certificates per
// process, a provider whose reply the test sets, and a plain exchange over an Openssl connection.
#pragma once

#include "LocalHttpServer.h"
#include "Openssl.h"
#include "TestPki.h"
#include "cProvider.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace telvina::test {

// A folder under the system's temporary directory, removed with its content by the destructor.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "telvina-transport-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path;
};

// Generated on first use, removed when the test program ends.
inline const TestPki& sharedPki() {
    static TempFolder folder;
    static TestPki pki(folder.path);
    return pki;
}

// Settings whose log goes to a temporary folder of this test program.
inline st_ProviderSettings testSettings() {
    static TempFolder logFolder;
    st_ProviderSettings settings;
    settings.providerHostname = "provider.test";
    settings.serverLogFilePath = logFolder.path + "/TelvinaServer.log";
    return settings;
}

// A provider kind that answers every command with reply.
class cTestProvider : public cProvider {
public:
    explicit cTestProvider(st_ProviderSettings settings = testSettings()) : cProvider(std::move(settings)) {}
    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string&, int32_t*) override { return reply; }
    std::string reply;
};

struct st_Exchange {
    bool sent = false;
    int32_t statusClass = 0;
    std::string body;
};

// Writes request over an open connection and classifies the answer.
inline st_Exchange exchange(Openssl& connection, const std::string& request) {
    cTestProvider reader;
    st_Exchange result;
    result.sent = connection.writeAll(request);
    if (result.sent) result.statusClass = reader.getPostBody(connection.getWeb(), result.body);
    return result;
}

} // namespace telvina::test
