// Helpers shared by the transport tests: a temporary folder, one set of test certificates per
// process, a provider whose reply the test sets, and a plain exchange over a cHttpExchange connection.
#pragma once

#include "LocalHttpServer.h"
#include "TestPki.h"
#include "cHttpExchange.h"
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

inline st_ProviderSettings testSettings() {
    st_ProviderSettings settings;
    settings.providerHostname = "provider.test";
    return settings;
}

// A log writer whose files go to a temporary folder of this test program.
inline std::shared_ptr<LogWriter> testLog() {
    static TempFolder logFolder;
    return std::make_shared<LogWriter>(logFolder.path + "/TelvinaServer.log");
}

// A provider kind that answers every command with reply.
class cTestProvider : public cProvider {
public:
    explicit cTestProvider(st_ProviderSettings settings = testSettings(), std::shared_ptr<LogWriter> log = testLog())
        : cProvider(std::move(settings), std::move(log)) {}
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
inline st_Exchange exchange(cHttpExchange& connection, const std::string& request) {
    cTestProvider reader;
    st_Exchange result;
    result.sent = connection.writeAll(request);
    if (result.sent) result.statusClass = reader.getPostBody(connection.getWeb(), result.body);
    return result;
}

} // namespace telvina::test
