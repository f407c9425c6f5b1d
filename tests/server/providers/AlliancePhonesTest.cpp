#include "Metrics.h"
#include "ProviderTestEnv.h"
#include "cAlliancePhones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace telvina::test {
namespace {

const std::string loginTarget = "/core/user_settings/user_dashboard.php";
const std::string command = R"({"method":"POST","resource":"/app/api/index.php","body":"action=dial"})"
                            "\r\n";

class AlliancePhones : public ProviderTest {
protected:
    std::shared_ptr<cAlliancePhones> make(st_ProviderSettings settings) {
        return std::make_shared<cAlliancePhones>(std::move(settings), providerLog());
    }
    std::shared_ptr<cAlliancePhones> make() { return make(settingsFor("alliancephones")); }

    // Logins answer with loginAnswer(n) for the n-th login (from 1); commands with commandStatus.
    void answerLikeTheService(std::function<std::string(int)> loginAnswer, int commandStatus = 200) {
        auto logins = std::make_shared<std::atomic<int>>(0);
        server->setHandler([=](const RecordedRequest& request) {
            if (request.target() == loginTarget) return loginAnswer(++*logins);
            return LocalHttpServer::response(commandStatus, "Status");
        });
    }
    static std::string setsCookie(const std::string& setCookieValue) {
        return LocalHttpServer::response(200, "OK", "{\"ok\":true}", "Set-Cookie: " + setCookieValue + "\r\n");
    }
};

TEST_F(AlliancePhones, LogsInBeforeEveryCommandAndSendsThatLoginsCookie) {
    answerLikeTheService([](int n) { return setsCookie("sid=session-" + std::to_string(n) + "; path=/; HttpOnly"); });
    st_ProviderSettings settings = settingsFor("alliancephones");
    settings.providerUsername = "a&b";
    const auto provider = make(settings);
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    const RecordedRequest& login = requests[0];
    EXPECT_EQ(login.requestLine, "POST " + loginTarget + " HTTP/1.1");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.header("Accept"), "application/json");
    EXPECT_EQ(login.header("Authorization"), "");
    EXPECT_EQ(login.body, "path=/app/api/index.php&username=a%26b&password=s3cr3t-pw");
    EXPECT_EQ(requests[1].header("Cookie"), "sid=session-1");
    EXPECT_EQ(requests[2].target(), loginTarget);
    EXPECT_EQ(requests[3].header("Cookie"), "sid=session-2");
    EXPECT_EQ(requests[3].body, "action=dial");
    EXPECT_EQ(provider->getSessionCookie(), "sid=session-2");
    const std::string text = log();
    EXPECT_EQ(text.find("session-"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

// The count of provider requests of one status class on the process's metrics page.
double providerRequests(const std::string& statusClass) {
    const std::string page = metrics().exposition();
    const std::string series = "\ntelvina_provider_requests_total{class=\"" + statusClass + "\"} ";
    const std::size_t at = page.find(series);
    return at == std::string::npos ? -1 : std::strtod(page.c_str() + at + series.size(), nullptr);
}

TEST_F(AlliancePhones, LoginsAndCommandsCountAsProviderRequestsByStatusClass) {
    answerLikeTheService([](int) { return LocalHttpServer::response(302, "Found", "", "Set-Cookie: sid=x\r\n"); });
    const auto provider = make();
    const double redirects = providerRequests("3xx"), successes = providerRequests("2xx");
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    EXPECT_EQ(providerRequests("3xx"), redirects + 1); // the login
    EXPECT_EQ(providerRequests("2xx"), successes + 1); // the command
}

TEST_F(AlliancePhones, CookieWithoutAttributesIsTakenWhole) {
    answerLikeTheService([](int) { return setsCookie("sid=plain-value"); });
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind SUCCESS RawCommand");
    EXPECT_EQ(server->requests().back().header("Cookie"), "sid=plain-value");
}

TEST_F(AlliancePhones, RefusedLoginKeepsOldCookieAndRedirectIsRefusal) {
    answerLikeTheService(
        [](int n) {
            return n == 1 ? setsCookie("sid=first")
                          : LocalHttpServer::response(302, "Found", "", "Location: /login\r\n");
        },
        302);
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand provider");
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand provider");
    EXPECT_EQ(server->requests().back().header("Cookie"), "sid=first");
    const std::string text = log();
    EXPECT_EQ(logCount("[ERROR] Username or password not valid."), 2u);
    EXPECT_NE(text.find("Provider was contacted but further action is required."), std::string::npos);
}

TEST_F(AlliancePhones, WithoutCookieSendsEmptyCookieHeaderAndOtherClassesAreNoRefusal) {
    answerLikeTheService([](int) { return LocalHttpServer::response(200, "OK"); }, 401);
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand");
    const RecordedRequest sent = server->requests().back();
    EXPECT_NE(sent.raw.find("\r\nCookie: \r\n"), std::string::npos);
    EXPECT_EQ(log().find("Username or password not valid."), std::string::npos);
}

TEST_F(AlliancePhones, UnreachableServiceFailsCommand) {
    const auto provider = make(unreachableSettings("alliancephones"));
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand");
    EXPECT_NE(log().find("[ERROR] No message"), std::string::npos);
}

TEST_F(AlliancePhones, BadCommandMakesNoLogin) {
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(R"({"method":"GET","resource":"/a\r\nX: 1"})"),
              "error_ind INVALIDDEVICEFEATURE RawCommand");
    EXPECT_EQ(provider->sendHttpRequest("{"), "error_ind ERROR RawCommand server");
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(AlliancePhones, ConcurrentCommandsEachLogInAndSendAnIssuedCookie) {
    answerLikeTheService([](int n) { return setsCookie("sid=session-" + std::to_string(n) + "; path=/"); });
    const auto provider = make();
    std::vector<std::thread> clients;
    std::atomic<int> successes{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                successes += provider->sendHttpRequest(command) == "error_ind SUCCESS RawCommand";
        });
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(successes, 12);
    size_t logins = 0;
    for (const RecordedRequest& request : server->requests()) {
        if (request.target() == loginTarget) {
            ++logins;
            continue;
        }
        const std::string cookie = request.header("Cookie");
        ASSERT_EQ(cookie.rfind("sid=session-", 0), 0u) << cookie;
        EXPECT_LE(std::stoul(cookie.substr(12)), 12u);
    }
    EXPECT_EQ(logins, 12u);
}

TEST_F(AlliancePhones, SilentServiceEndsWithinTimeLimits) {
    cHttpExchange::setTimeouts(1, 1);
    server->setMode(LocalHttpServer::Mode::stallAfterRequest);
    const auto provider = make();
    EXPECT_EQ(provider->sendHttpRequest(command), "error_ind ERROR RawCommand");
    EXPECT_TRUE(server->waitForRequests(2, std::chrono::seconds(10))); // the login and the command
    cHttpExchange::setTimeouts(10, 30);
}

struct CookieCase {
    const char* name;
    std::string line;
    bool setsCookie;
    std::string cookie;
};

class CookieLine : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieLine, YieldsNameValueText) {
    std::string cookie = "unchanged";
    EXPECT_EQ(cAlliancePhones::cookieFromLine(GetParam().line, cookie), GetParam().setsCookie);
    EXPECT_EQ(cookie, GetParam().setsCookie ? GetParam().cookie : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CookieLine,
    ::testing::Values(CookieCase{"WithAttributes", "Set-Cookie: PHPSESSID=abc; path=/\r\n", true, "PHPSESSID=abc"},
                      CookieCase{"WithoutSemicolon", "Set-Cookie: PHPSESSID=abc\r\n", true, "PHPSESSID=abc"},
                      CookieCase{"BareLineFeed", "Set-Cookie: a=b\n", true, "a=b"},
                      CookieCase{"NoValue", "Set-Cookie:\r\n", true, ""},
                      CookieCase{"LowerCaseName", "set-cookie: a=b\r\n", false, ""},
                      CookieCase{"OtherHeader", "Content-Type: text/html\r\n", false, ""}),
    [](const ::testing::TestParamInfo<CookieCase>& info) { return info.param.name; });

} // namespace
} // namespace telvina::test
