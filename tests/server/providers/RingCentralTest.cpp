#include "ProviderTestEnv.h"
#include "cRingCentral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace telvina::test {
namespace {

const std::string tokenTarget = "/restapi/oauth/token";
const std::string command = R"({"method":"GET","resource":"/restapi/v1.0/account/~"})"
                            "\r\n";

std::string tokenAnswer(const std::string& access, const std::string& refresh, int expiresIn) {
    return jsonResponse(R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":)" +
                        std::to_string(expiresIn) + "}");
}

class RingCentral : public ProviderTest {
protected:
    std::shared_ptr<cRingCentral> make(st_ProviderSettings settings, int32_t wait = cRingCentral::defaultRefreshWait) {
        return std::make_shared<cRingCentral>(std::move(settings), providerLog(), wait);
    }
    std::shared_ptr<cRingCentral> make(int32_t wait = cRingCentral::defaultRefreshWait) {
        return make(settingsFor("ringcentral"), wait);
    }

    // Token requests get tokens (password grant: access-token-1/refresh-token-1; refresh with
    // refresh-token-1: access-token-2/refresh-token-2 for 3600 s; any other refresh: 3599 s);
    // commands get commandStatus.
    void answerLikeTheService(std::function<int()> commandStatus = [] { return 200; }) {
        server->setHandler([commandStatus](const RecordedRequest& request) {
            if (request.target() != tokenTarget) return LocalHttpServer::response(commandStatus(), "Status");
            if (request.body == "grant_type=refresh_token&refresh_token=refresh-token-1")
                return tokenAnswer("access-token-2", "refresh-token-2", 3600);
            if (request.body.rfind("grant_type=refresh_token", 0) == 0)
                return tokenAnswer("access-token-3", "refresh-token-3", 3599);
            return tokenAnswer("access-token-1", "refresh-token-1", 3600);
        });
    }

    std::vector<RecordedRequest> tokenRequests() const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : server->requests())
            if (request.target() == tokenTarget) found.push_back(request);
        return found;
    }

    void expectNoSecretsInLog() const {
        const std::string text = log();
        for (const char* secret : {"access-token", "refresh-token", "client-secret", "s3cr3t", "restapi/v1.0"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
};

TEST_F(RingCentral, FirstCommandLogsInAndSendsBearerToken) {
    answerLikeTheService();
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    const RecordedRequest& login = requests[0];
    EXPECT_EQ(login.requestLine, "POST /restapi/oauth/token HTTP/1.1");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.header("Accept"), "application/json");
    EXPECT_EQ(login.header("Authorization"), "Basic " + base64("client-id:client-secret"));
    EXPECT_EQ(login.body, "grant_type=password&username=user&password=s3cr3t-pw");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].target(), "/restapi/v1.0/account/~");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer access-token-1");
    }
    EXPECT_EQ(provider->getRefresherCount(), 1);
    EXPECT_TRUE(waitForLog("[INFO] Going to wait 1799 seconds now."));
    expectNoSecretsInLog();
}

TEST_F(RingCentral, CredentialsAreFormEncodedAndClientIdIsOptional) {
    answerLikeTheService();
    st_ProviderSettings settings = settingsFor("ringcentral");
    settings.providerUsername = "a&b=c";
    settings.providerPassword = "p&q w";
    settings.providerClientId.clear();
    const auto provider = make(settings);
    EXPECT_TRUE(provider->login());
    const auto logins = tokenRequests();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body, "grant_type=password&username=a%26b%3Dc&password=p%26q%20w");
    EXPECT_EQ(logins[0].header("Authorization"), "");
    EXPECT_EQ(provider->makeCredentials("a&b", "x"),
              "Content-Length: 45\r\n\r\ngrant_type=password&username=a%26b&password=x");
}

TEST_F(RingCentral, JwtGrantReplacesPasswordGrant) {
    answerLikeTheService();
    st_ProviderSettings settings = settingsFor("ringcentral");
    settings.providerJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
    const auto provider = make(settings);
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    const auto logins = tokenRequests();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].requestLine, "POST /restapi/oauth/token HTTP/1.1");
    EXPECT_EQ(logins[0].header("Authorization"), "Basic " + base64("client-id:client-secret"));
    EXPECT_EQ(logins[0].body,
              "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + settings.providerJwt);
    EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(log().find("eyJhbGci"), std::string::npos);
}

TEST_F(RingCentral, RefusalLogsOutAndNextCommandLogsInAgain) {
    std::atomic<int> commands{0};
    answerLikeTheService([&commands] { return ++commands == 1 ? 401 : 200; });
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand provider");
    EXPECT_EQ(provider->getAccessToken(), "");
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target(), tokenTarget);
    EXPECT_EQ(requests[2].target(), tokenTarget);
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(provider->getRefresherCount(), 2);
}

TEST_F(RingCentral, LoginWithoutAccessTokenFailsAndSendsEmptyBearer) {
    server->setHandler([](const RecordedRequest& request) {
        return request.target() == tokenTarget ? jsonResponse(R"({"error":"unauthorized_client"})")
                                               : LocalHttpServer::response(401, "Unauthorized");
    });
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand provider");
    EXPECT_NE(log().find("[Address: -100][ERROR] Access token empty. Login failed."), std::string::npos);
    EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer ");
    EXPECT_EQ(provider->getRefresherCount(), 0);
}

TEST_F(RingCentral, RefusedLoginLeavesProviderLoggedOut) {
    server->setHandler([](const RecordedRequest&) { return LocalHttpServer::response(400, "Bad Request"); });
    const auto provider = make();
    EXPECT_FALSE(provider->login());
    EXPECT_EQ(provider->getAccessToken(), "");
    EXPECT_EQ(provider->getRefresherCount(), 0);
    EXPECT_EQ(log().find("Access token empty"), std::string::npos);
}

TEST_F(RingCentral, RefresherRenewsWithTokenAsReceivedUntilExpiryChanges) {
    server->setHandler([](const RecordedRequest& request) {
        if (request.body.rfind("grant_type=password", 0) == 0) return tokenAnswer("access-token-1", "r1+/=&%x", 3600);
        if (request.body == "grant_type=refresh_token&refresh_token=r1+/=&%x")
            return tokenAnswer("access-token-2", "refresh-token-2", 3600);
        return tokenAnswer("access-token-3", "refresh-token-3", 3599);
    });
    const auto provider = make(0);
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(waitForLog("[WARNING] Couldn't refresh session. Ending this refresher."));
    ASSERT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));

    const auto requests = tokenRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=r1+/=&%x");
    EXPECT_EQ(requests[2].body, "grant_type=refresh_token&refresh_token=refresh-token-2");
    EXPECT_EQ(requests[2].header("Authorization"), "Basic " + base64("client-id:client-secret"));
    EXPECT_EQ(provider->getAccessToken(), "access-token-2");
    EXPECT_EQ(logCount("[INFO] Waited 0 seconds and going to do the refresh."), 2u);
    expectNoSecretsInLog();
}

TEST_F(RingCentral, RefreshAnswerThatIsNotJsonEndsRefresher) {
    server->setHandler([](const RecordedRequest& request) {
        return request.body.rfind("grant_type=password", 0) == 0
                   ? tokenAnswer("access-token-1", "refresh-token-1", 3600)
                   : LocalHttpServer::response(400, "Bad Request");
    });
    const auto provider = make(0);
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(waitForLog("[WARNING] Couldn't refresh session. Ending this refresher."));
    EXPECT_NE(log().find("[ERROR] Response token update failed to parse JSON."), std::string::npos);
    EXPECT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));
    EXPECT_EQ(provider->getAccessToken(), "access-token-1");
}

TEST_F(RingCentral, CommandsDuringRenewalsCarryAnIssuedToken) {
    auto renewals = std::make_shared<std::atomic<int>>(0);
    server->setHandler([renewals](const RecordedRequest& request) {
        if (request.target() != tokenTarget) return LocalHttpServer::defaultResponse;
        const bool ending = request.body.rfind("grant_type=refresh_token", 0) == 0 && ++*renewals > 20;
        return tokenAnswer("access-token-x", "refresh-token-x", ending ? 3599 : 3600);
    });
    const auto provider = make(0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            for (int j = 0; j < 4; ++j) EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
        });
    for (std::thread& client : clients) client.join();
    for (const RecordedRequest& request : server->requests()) {
        if (request.target() == tokenTarget) continue;
        EXPECT_EQ(request.header("Authorization"), "Bearer access-token-x");
    }
    EXPECT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));
}

// However far apart the two logins come, the first wake-up with two refreshers running ends one
// of them; the other goes on renewing until the service stops answering with 3600.
TEST_F(RingCentral, TwoRefreshersThinToOne) {
    auto renewing = std::make_shared<std::atomic<bool>>(true);
    server->setHandler([renewing](const RecordedRequest& request) {
        if (request.body.rfind("grant_type=password", 0) == 0)
            return tokenAnswer("access-token-1", "refresh-token-1", 3600);
        return tokenAnswer("access-token-2", "refresh-token-1", *renewing ? 3600 : 3599);
    });
    const auto provider = make(1);
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(waitForLog("[WARNING] Too many refreshers, ending this one."));
    EXPECT_TRUE(eventually([&] { return provider->getRefresherCount() == 1; }));
    *renewing = false;
    ASSERT_TRUE(waitForLog("[WARNING] Couldn't refresh session. Ending this refresher."));
    ASSERT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));
    EXPECT_EQ(logCount("[WARNING] Too many refreshers, ending this one."), 1u);
}

// A reload that changes the login empties the token; the old login's refresher must not put a
// renewed token of the old account back.
TEST_F(RingCentral, ChangedLoginEndsTheOldLoginsRefresher) {
    answerLikeTheService();
    const auto provider = make(1);
    ASSERT_TRUE(provider->login());
    provider->changeSettings([](st_ProviderSettings& settings) { settings.providerPassword = "changed"; });
    provider->setAccessToken("");
    ASSERT_TRUE(waitForLog("[WARNING] Login settings changed. Ending this refresher."));
    EXPECT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));
    EXPECT_EQ(provider->getAccessToken(), "");
    EXPECT_EQ(tokenRequests().size(), 1u); // the login only, no refresh
}

// Holds back the answers of the fake service until the test opens it; opened at the latest when
// the opener goes, so that a failed check never leaves the service's thread waiting.
struct st_Gate {
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void openUp() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

struct st_GateOpener {
    ~st_GateOpener() { gate->openUp(); }
    std::shared_ptr<st_Gate> gate;
};

// A reload changes the login while a token request of the old login is on its way: the answer
// belongs to the old login and must not become the token of the new one.
TEST_F(RingCentral, TokenOfTheOldLoginIsNotUsedAfterAReload) {
    const auto gate = std::make_shared<st_Gate>();
    server->setHandler([gate](const RecordedRequest&) {
        gate->pass();
        return tokenAnswer("access-token-1", "refresh-token-1", 3600);
    });
    const auto provider = make();
    std::future<bool> loggedIn;
    st_GateOpener opener{gate};
    loggedIn = std::async(std::launch::async, [&provider] { return provider->login(); });
    ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(10)));
    provider->changeSettings([](st_ProviderSettings& settings) { settings.providerPassword = "changed"; });
    provider->setAccessToken("");
    gate->openUp();

    EXPECT_FALSE(loggedIn.get());
    EXPECT_EQ(provider->getAccessToken(), "");
    EXPECT_EQ(provider->getRefresherCount(), 0);
    EXPECT_NE(log().find("[Address: -100][WARNING] Login settings changed during the login; its token is not used."),
              std::string::npos);
}

TEST_F(RingCentral, RenewalOfTheOldLoginIsNotUsedAfterAReload) {
    const auto gate = std::make_shared<st_Gate>();
    server->setHandler([gate](const RecordedRequest& request) {
        if (request.body.rfind("grant_type=password", 0) == 0)
            return tokenAnswer("access-token-1", "refresh-token-1", 3600);
        gate->pass();
        return tokenAnswer("access-token-2", "refresh-token-2", 3600);
    });
    const auto provider = make(0);
    st_GateOpener opener{gate};
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(10))); // the login and the first refresh
    provider->changeSettings([](st_ProviderSettings& settings) { settings.providerPassword = "changed"; });
    provider->setAccessToken("");
    gate->openUp();

    ASSERT_TRUE(waitForLog("[WARNING] Login settings changed. Ending this refresher."));
    EXPECT_TRUE(eventually([&] { return provider->getRefresherCount() == 0; }));
    EXPECT_EQ(provider->getAccessToken(), "");
}

TEST_F(RingCentral, RefresherStopsWhenProviderIsGone) {
    server->setHandler([](const RecordedRequest&) { return tokenAnswer("access-token-1", "refresh-token-1", 3600); });
    auto provider = make(0);
    ASSERT_TRUE(provider->login());
    ASSERT_TRUE(server->waitForRequests(4, std::chrono::seconds(10)));
    const std::weak_ptr<cRingCentral> watched = provider;
    provider.reset();
    // The refresher may finish the round it is in, holding the provider; once the provider is
    // gone it must stop for good.
    ASSERT_TRUE(eventually([&] { return watched.expired(); }));
    const size_t settled = server->requestCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server->requestCount(), settled);
}

TEST(TokenAnswer, ReadsFieldsAndRejectsWrongTypes) {
    st_TokenAnswer answer;
    std::string error;
    EXPECT_EQ(
        cRingCentral::readTokenAnswer(R"({"access_token":"a","refresh_token":"r","expires_in":3600})", answer, error),
        eTokenParse::ok);
    EXPECT_EQ(answer.accessToken, "a");
    EXPECT_EQ(answer.refreshToken, "r");
    EXPECT_EQ(answer.expiresIn, 3600);
    EXPECT_EQ(cRingCentral::readTokenAnswer("{}", answer, error), eTokenParse::ok);
    EXPECT_EQ(answer.expiresIn, 0);
    EXPECT_EQ(cRingCentral::readTokenAnswer("Provider was contacted but failed.", answer, error), eTokenParse::notJson);
    EXPECT_EQ(cRingCentral::readTokenAnswer(R"({"access_token":7})", answer, error), eTokenParse::badField);
    EXPECT_EQ(cRingCentral::readTokenAnswer(R"({"expires_in":"3600"})", answer, error), eTokenParse::badField);
    EXPECT_EQ(cRingCentral::readTokenAnswer("[]", answer, error), eTokenParse::badField);
    // Nested beyond the JSON reader's stack limit, which makes it throw rather than fail.
    EXPECT_EQ(cRingCentral::readTokenAnswer(R"({"access_token":)" + std::string(5000, '['), answer, error),
              eTokenParse::notJson);
}

} // namespace
} // namespace telvina::test
