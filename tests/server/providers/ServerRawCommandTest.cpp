#include "LocalHttpServer.h"
#include "ServerFixture.h"
#include "TcpClient.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace telvina::test {
namespace {

// The real server with its provider at a loopback TLS fake provider.
class ServerRawCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(fixture.dir() + "pki");
        pki = std::make_unique<TestPki>(fixture.dir() + "pki");
        provider = std::make_unique<LocalHttpServer>(tlsOptions(pki->serverCertificate, pki->serverKey));
    }

    // Starts the server for providerId and waits for the start-up ping's result.
    void start(const std::string& providerId) {
        fixture.writeConfig("providerId=" + providerId +
                            "\n"
                            "providerHostname=127.0.0.1\n"
                            "providerPort=" +
                            provider->portText() +
                            "\n"
                            "providerClientId=client-id\n"
                            "providerClientSecret=client-secret\n"
                            "providerUsername=user\n"
                            "providerPassword=s3cr3t-pw\n"
                            "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\n"
                            "serverPort=" +
                            std::to_string(port) +
                            "\n"
                            "providerProtocol=HTTPS\n"
                            "providerSslVerificationFilename=" +
                            pki->caCertificate + "\n");
        ASSERT_TRUE(fixture.start(port)) << fixture.output() << fixture.errorOutput();
        ASSERT_TRUE(fixture.waitForLog("Ping provider", std::chrono::seconds(10)));
        ASSERT_TRUE(fixture.waitForLog("]ok\n", std::chrono::seconds(10))) << fixture.log();
    }

    void expectNothingSecretLogged() {
        const std::string log = fixture.log();
        for (const char* secret : {"555-private", "s3cr3t", "client-secret", "access-token", "refresh-token"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        fixture.stop();
        EXPECT_EQ(fixture.errorOutput(), "");
    }

    ServerFixture fixture;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<LocalHttpServer> provider;
    const int port = freeTcpPort();
};

TEST_F(ServerRawCommand, ClientCommandReachesProviderAndPingLogsOk) {
    start("Custom");
    TcpClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(
        client.send("{\"method\":\"POST\",\"resource\":\"/calls\",\"content_type\":\"application/json\","
                    "\"body\":\"{\\\"to\\\":\\\"555-private\\\"}\"}\r\n"));
    EXPECT_EQ(client.readLine(std::chrono::seconds(10)).value_or("none"), "error_ind SUCCESS RawCommand\r\n");

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine, "GET /ping HTTP/1.1");
    EXPECT_EQ(requests[1].requestLine, "POST /calls HTTP/1.1");
    EXPECT_EQ(requests[1].body, "{\"to\":\"555-private\"}");
    EXPECT_NE(fixture.log().find("[INCOMING][INFO] RawJsonCommand."), std::string::npos);
    expectNothingSecretLogged();
}

TEST_F(ServerRawCommand, RingCentralPingLogsInAndStartsOneRefresher) {
    provider->setHandler([](const RecordedRequest& request) {
        if (request.target() != "/restapi/oauth/token") return LocalHttpServer::defaultResponse;
        return LocalHttpServer::response(200, "OK",
                                         R"({"access_token":"access-token-1","refresh_token":"refresh-token-1",)"
                                         R"("expires_in":3600})");
    });
    start("RingCentral");
    EXPECT_TRUE(fixture.waitForLog("[INFO] Going to wait 1799 seconds now.", std::chrono::seconds(10)));
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-token-1");
    expectNothingSecretLogged();
}

} // namespace
} // namespace telvina::test
