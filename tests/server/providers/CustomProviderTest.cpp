#include "ProviderTestEnv.h"
#include "cCustomProvider.h"
#include "cProvider.h"

#include <gtest/gtest.h>

namespace telvina::test {
namespace {

class CustomProvider : public ProviderTest {
protected:
    std::shared_ptr<cCustomProvider> make(st_ProviderSettings settings) {
        return std::make_shared<cCustomProvider>(std::move(settings), providerLog());
    }
    std::shared_ptr<cCustomProvider> make() { return make(settingsFor("custom")); }
};

TEST_F(CustomProvider, SendsCommandWithBasicAuthorisation) {
    const auto provider = make();
    const std::string reply =
        provider->sendHttpRequest(R"({"method":"POST","resource":"/api/call?x=1","content_type":"application/json",)"
                                  R"("accept":"application/json","body":"{\"to\":\"555\"}"})"
                                  "\r\n");
    EXPECT_EQ(reply, "error_ind SUCCESS RawCommand");
    ASSERT_EQ(server->requestCount(), 1u);
    const RecordedRequest request = server->requests()[0];
    EXPECT_EQ(request.raw,
              "POST /api/call?x=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Type: application/json\r\n"
              "Accept: application/json\r\n"
              "Connection: close\r\n"
              "Authorization: Basic " +
                  base64("user:s3cr3t-pw") +
                  "\r\n"
                  "Content-Length: 12\r\n"
                  "\r\n"
                  "{\"to\":\"555\"}");
}

TEST_F(CustomProvider, MethodAndResourceOnlyWithoutUserName) {
    st_ProviderSettings settings = settingsFor("custom");
    settings.providerUsername.clear();
    const auto provider = make(settings);
    EXPECT_EQ(provider->sendHttpRequest(R"({"method":"GET","resource":"/status"})"), "error_ind SUCCESS RawCommand");
    ASSERT_EQ(server->requestCount(), 1u);
    EXPECT_EQ(server->requests()[0].raw, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(CustomProvider, SuccessBodyIsNeitherReturnedNorLogged) {
    server->queueResponse(jsonResponse(R"({"answer":"private-body-text"})"));
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(R"({"method":"GET","resource":"/a"})"), "error_ind SUCCESS RawCommand");
    EXPECT_NE(log().find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(log().find("private-body-text"), std::string::npos);
}

struct StatusCase {
    const char* name;
    int status;
    const char* reply;
    const char* logged;
    bool credentialsRefused;
};

class CustomProviderStatus : public CustomProvider, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CustomProviderStatus, RepliesAndLogsByStatusClass) {
    server->queueResponse(LocalHttpServer::response(GetParam().status, "Status", "response-body-text"));
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(R"({"method":"GET","resource":"/a"})"), GetParam().reply);
    const std::string text = log();
    EXPECT_NE(text.find(GetParam().logged), std::string::npos) << text;
    EXPECT_EQ(text.find("Username or password not valid.") != std::string::npos, GetParam().credentialsRefused);
    EXPECT_EQ(text.find("response-body-text"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, CustomProviderStatus,
    ::testing::Values(
        StatusCase{"NotFound", 404, "error_ind ERROR RawCommand provider",
                   "Provider was contacted but the request contains incorrect syntax or cannot be fulfilled.", true},
        StatusCase{"Unauthorised", 401, "error_ind ERROR RawCommand provider",
                   "[ERROR] Username or password not valid.", true},
        StatusCase{"ServerError", 500, "error_ind ERROR RawCommand",
                   "Provider was contacted but failed to fulfill an apparently valid request.", false},
        StatusCase{"Redirect", 302, "error_ind ERROR RawCommand",
                   "Provider was contacted but further action is required.", false}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(CustomProvider, UnreachableProviderLogsConnectionAndNoMessage) {
    const auto provider = make(unreachableSettings("custom"));
    EXPECT_EQ(provider->sendHttpRequest(R"({"method":"GET","resource":"/a"})"), "error_ind ERROR RawCommand");
    const std::string text = log();
    EXPECT_NE(text.find("Couldn't connect to 127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR] No message"), std::string::npos) << text;
}

TEST_F(CustomProvider, NotJsonIsRefusedWithoutContactingProvider) {
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest("{\r\n"), "error_ind ERROR RawCommand server");
    EXPECT_NE(log().find("[ERROR] Wrong data in JSON."), std::string::npos);
    EXPECT_EQ(server->connectionCount(), 0u);
}

// Field errors and anything that could add a header or a second request never reach the provider.
class CustomProviderBadField : public CustomProvider, public ::testing::WithParamInterface<std::string> {};

TEST_P(CustomProviderBadField, IsRefusedWithoutContactingProvider) {
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(GetParam()), "error_ind INVALIDDEVICEFEATURE RawCommand");
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_EQ(log().find("smuggled"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CustomProviderBadField,
    ::testing::Values(R"({"method":"POST","resource":"/a","body":{"smuggled":1}})",
                      R"({"method":"GET","resource":"/a HTTP/1.1\r\nHost: x\r\n\r\nGET /smuggled"})",
                      R"({"method":"GET /smuggled HTTP/1.1\r\n","resource":"/a"})",
                      R"({"method":"GET","resource":"/a","content_type":"text/plain\r\nX-smuggled: 1"})",
                      R"({"method":"GET","resource":"/a","accept":"text/plain\nX-smuggled: 1"})"));

} // namespace
} // namespace telvina::test
