// The provider kind for the RingCentral service: raw commands carry an OAuth bearer token that a
// login obtains (JWT bearer grant when providerJwt is set, password grant otherwise) and that a
// refresher thread renews with the refresh grant every refreshWait seconds.
//
// Threads: sendHttpRequest and login run on session threads, several at once; each refresher
// runs on its own detached thread. accessToken is read and written under stateMutex (cProvider);
// refresherCount is atomic; refreshWait never changes. A refresher holds only a weak pointer to
// its provider and a shared st_RefreshSignal, so it never touches a destroyed provider and wakes
// at once when the provider goes. The provider must be owned by a shared pointer (make_shared)
// for login to start a refresher.
#pragma once

#include "cProvider.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace telvina {

// Shared by a provider and its refreshers: tells a sleeping refresher that the provider is gone.
struct st_RefreshSignal {
    // Sleeps up to seconds; false when the provider is gone (before or during the sleep).
    bool sleepWhileProviderLives(int32_t seconds);
    void providerEnds();

private:
    std::mutex mutex; // guards providerGone
    std::condition_variable wake;
    bool providerGone = false;
};

// The login a token belongs to. A refresher keeps the one its login used and ends when a reload
// changed it, so that a renewed token of the old login never replaces the new login's.
struct st_Credentials {
    std::string clientId, clientSecret, username, password, jwt;

    static st_Credentials of(const st_ProviderSettings& settings);
    bool operator==(const st_Credentials&) const = default;
};

// The fields of a token endpoint's answer; absent fields are empty or 0.
struct st_TokenAnswer {
    std::string accessToken;
    std::string refreshToken;
    int32_t expiresIn = 0;
};

enum class eTokenParse { ok, notJson, badField };

class cRingCentral : public cProvider, public std::enable_shared_from_this<cRingCentral> {
public:
    static constexpr int32_t defaultRefreshWait = 1799;

    cRingCentral(st_ProviderSettings settings, std::shared_ptr<LogWriter> log,
                 int32_t refreshWait = defaultRefreshWait);
    ~cRingCentral() override;

    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string& command, int32_t* httpStatus) override;

    // Obtains a token and, when it got one, starts a refresher. True when a token was obtained.
    bool login();
    // The password grant's body with its Content-Length line and empty line; both values encoded.
    std::string makeCredentials(const std::string& user, const std::string& password);
    // The JWT bearer grant's body, built like makeCredentials.
    std::string makeJwtGrant(const std::string& assertion);

    // The body of a refresher thread.
    static void refreshToken(std::weak_ptr<cRingCentral> provider, std::shared_ptr<st_RefreshSignal> signal,
                             std::string refreshToken, st_Credentials login);

    static eTokenParse readTokenAnswer(const std::string& text, st_TokenAnswer& answer, std::string& error);

    int32_t getRefreshWait() const { return refreshWait; }
    int32_t getRefresherCount() const { return refresherCount.load(); }

private:
    // The token endpoint's request line and headers.
    std::string tokenHeaders(const st_ProviderSettings& current) const;
    void startRefresher(const std::string& refreshToken, const st_Credentials& login);
    // One refresh after a refresher's sleep for the given login. False when the refresher ends;
    // refreshToken is replaced by the one received.
    bool renew(std::string& refreshToken, const st_Credentials& login);
    // Ends this refresher (counted down) when another one runs as well.
    bool leaveWhenTooMany();
    // Ends this refresher (counted down) because a reload changed the login it belongs to.
    bool leaveForChangedLogin(const std::string& logAddress);
    // Stores token as accessToken unless a reload changed the login since token was asked for
    // (false then), so that a token of the old login never replaces the new login's.
    bool storeTokenOf(const st_Credentials& login, std::string token);

    const int32_t refreshWait;
    std::atomic<int32_t> refresherCount{0};
    const std::shared_ptr<st_RefreshSignal> signal = std::make_shared<st_RefreshSignal>();
};

} // namespace telvina
