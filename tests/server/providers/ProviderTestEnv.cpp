#include "ProviderTestEnv.h"

#include "ServerFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>

namespace telvina::test {

std::string ProviderTest::pkiFolder;
std::unique_ptr<TestPki> ProviderTest::pki;

namespace {

std::string makeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvina-providers-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern + "/";
}

} // namespace

void ProviderTest::SetUpTestSuite() {
    pkiFolder = makeTempFolder();
    pki = std::make_unique<TestPki>(pkiFolder);
}

void ProviderTest::TearDownTestSuite() {
    pki.reset();
    std::filesystem::remove_all(pkiFolder);
}

void ProviderTest::SetUp() {
    folder = makeTempFolder();
    server = std::make_unique<LocalHttpServer>(tlsOptions(pki->serverCertificate, pki->serverKey));
}

void ProviderTest::TearDown() {
    server.reset();
    std::filesystem::remove_all(folder);
}

st_ProviderSettings ProviderTest::settingsFor(const std::string& id) const {
    st_ProviderSettings settings;
    settings.providerId = id;
    settings.providerHostname = "127.0.0.1";
    settings.providerPort = server->portText();
    settings.providerClientId = "client-id";
    settings.providerClientSecret = "client-secret";
    settings.providerUsername = "user";
    settings.providerPassword = "s3cr3t-pw";
    settings.tls.protocol = "HTTPS";
    settings.tls.verificationFile = pki->caCertificate;
    return settings;
}

std::shared_ptr<LogWriter> ProviderTest::providerLog() const {
    return std::make_shared<LogWriter>(folder + "provider.log");
}

st_ProviderSettings ProviderTest::unreachableSettings(const std::string& id) const {
    st_ProviderSettings settings = settingsFor(id);
    settings.providerPort = std::to_string(freeTcpPort());
    return settings;
}

std::string ProviderTest::log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find("_provider.log") == std::string::npos) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        text += content.str();
    }
    return text;
}

bool ProviderTest::waitForLog(const std::string& needle, std::chrono::milliseconds limit) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
}

size_t ProviderTest::logCount(const std::string& needle) const { return countOf(log(), needle); }

std::string jsonResponse(const std::string& json) {
    return LocalHttpServer::response(200, "OK", json, "Content-Type: application/json\r\n");
}

} // namespace telvina::test
