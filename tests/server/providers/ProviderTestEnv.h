// A fake provider for the provider tests: a loopback HTTPS server with generated certificates,
// provider settings that point at it, and the provider's log file in a temporary folder.
//
// Threads: the fixture belongs to the test thread; the fake server answers on its own threads.
#pragma once

#include "LocalHttpServer.h"
#include "TestPki.h"
#include "Waiting.h"
#include "cProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace telvina::test {

class ProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Settings for a provider of kind id at the fake server, over verified TLS.
    st_ProviderSettings settingsFor(const std::string& id) const;
    // Settings whose port nothing listens on.
    st_ProviderSettings unreachableSettings(const std::string& id) const;
    // A log writer into this test's log folder, whose files log() reads.
    std::shared_ptr<LogWriter> providerLog() const;

    // Every log file the provider wrote, concatenated.
    std::string log() const;
    bool waitForLog(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How often needle occurs in the log.
    size_t logCount(const std::string& needle) const;

    static std::string pkiFolder;
    static std::unique_ptr<TestPki> pki;
    std::string folder; // this test's log folder, ending with '/'
    std::unique_ptr<LocalHttpServer> server;
};

// A 200 response carrying json.
std::string jsonResponse(const std::string& json);

} // namespace telvina::test
