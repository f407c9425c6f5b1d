// Shared pieces of the phone tests: a provider that only logs and codes URLs, and a folder whose
// log files the tests read.
#pragma once

#include "ServerFixture.h"
#include "cPhone.h"
#include "cProvider.h"

#include <memory>
#include <string>

namespace telvina::test {

class LoggingProvider : public cProvider {
public:
    explicit LoggingProvider(const std::string& logPath) : cProvider(settingsFor(logPath)) {}
    std::string sendHttpRequest(const std::string&) override { return "error_ind SUCCESS RawCommand"; }

private:
    static st_ProviderSettings settingsFor(const std::string& logPath) {
        st_ProviderSettings settings;
        settings.serverLogFilePath = logPath;
        return settings;
    }
};

// A temporary folder (through ServerFixture, whose server is never started) with a provider
// logging into it.
struct st_PhoneWorkspace {
    ServerFixture folder;
    std::shared_ptr<cProvider> provider =
        std::make_shared<LoggingProvider>(folder.dir() + "TelvinaServer.log");

    std::string log() const { return folder.log(); }
};

}  // namespace telvina::test
