/*
 * Sends raw commands with a bearer token and keeps that token fresh. A command logs in only when
 * no token is stored; a login that gets one starts a detached refresher, which sleeps, renews the
 * token and sleeps again until renew tells it to end or the provider is gone. Sessions and
 * refreshers share accessToken, and storeTokenOf lets a token in only while the login it was
 * requested with is still configured. refresherCount lets surplus refreshers leave after repeated
 * logins.
 */
#include "cRingCentral.h"

#include "UrlCoding.h"
#include "cRawCommand.h"

#include <json/value.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace telvina {

namespace {

const char* const tokenResource = "/restapi/oauth/token";
const char* const loginLogAddress = "-100";

// A present, non-null value must have type T ("is not a string"/"is not an integer" otherwise).
template <typename T>
bool readAnswerField(const Json::Value& root, const char* key, T& value, const char* fault, std::string& error) {
    // On a const value, operator[] gives null for a missing key, so absent and null fields both
    // keep the caller's default. It needs an object, which readTokenAnswer checks first.
    const Json::Value& field = root[key];
    if (field.isNull()) return true;
    // The range counts too: 3000000000 does not fit an int32_t and is reported as a fault.
    if (!field.is<T>()) {
        error = std::string("[ERROR] Token answer field \"") + key + "\" " + fault + ".";
        return false;
    }
    value = field.as<T>();
    return true;
}

} // namespace

bool st_RefreshSignal::sleepWhileProviderLives(int32_t seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate ends the wait at once if the provider went before the sleep, and ignores
    // spurious wakeups. Zero or negative seconds skip the wait but still report the flag.
    if (seconds > 0) wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return providerGone; });
    return !providerGone;
}

void st_RefreshSignal::providerEnds() {
    {
        // Set under the mutex so that a refresher between testing the flag and falling asleep
        // cannot miss the wakeup.
        std::lock_guard<std::mutex> lock(mutex);
        providerGone = true;
    }
    wake.notify_all();
}

cRingCentral::cRingCentral(st_ProviderSettings settings, std::shared_ptr<LogWriter> log, int32_t refreshWait)
    : cProvider(std::move(settings), std::move(log)), refreshWait(refreshWait) {}

// Refreshers co-own the signal, so it outlives this object and can still wake them.
cRingCentral::~cRingCentral() { signal->providerEnds(); }

std::string cRingCentral::sendHttpRequest(const std::string& command, int32_t* httpStatus) {
    st_ProviderKindRules rules;
    rules.beforeRequest = [this] {
        if (getAccessToken().empty()) login();
    };
    rules.authorisation = [this] { return "Authorization: Bearer " + getAccessToken() + "\r\n"; };
    rules.refusalClass = 4;
    // Any 4xx, a 404 as well as a 401, drops the token; this command is not sent again, but the
    // next one logs in first.
    rules.onRefusal = [this] { setAccessToken(""); };
    return sendRawCommand(*this, command, rules, httpStatus);
}

std::string cRingCentral::makeCredentials(const std::string& user, const std::string& password) {
    return makeBody("grant_type=password&username=" + urlEncode(user) + "&password=" + urlEncode(password));
}

std::string cRingCentral::makeJwtGrant(const std::string& assertion) {
    return makeBody("grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + urlEncode(assertion));
}

std::string cRingCentral::tokenHeaders(const st_ProviderSettings& current) const {
    return makeHeaders(current.providerHostname, "POST", tokenResource,
                       setAuth(current.providerClientId, current.providerClientSecret),
                       "application/x-www-form-urlencoded", "application/json");
}

eTokenParse cRingCentral::readTokenAnswer(const std::string& text, st_TokenAnswer& answer, std::string& error) {
    // Reset first, so after notJson the caller sees empty tokens and an expiresIn of 0; renew
    // relies on that.
    answer = st_TokenAnswer{};
    Json::Value root;
    if (!parseJson(text, root)) return eTokenParse::notJson;
    if (!root.isObject()) {
        error = "[ERROR] Token answer is not a JSON object.";
        return eTokenParse::badField;
    }
    const bool read = readAnswerField(root, "access_token", answer.accessToken, "is not a string", error) &&
                      readAnswerField(root, "refresh_token", answer.refreshToken, "is not a string", error) &&
                      readAnswerField(root, "expires_in", answer.expiresIn, "is not an integer", error);
    return read ? eTokenParse::ok : eTokenParse::badField;
}

st_Credentials st_Credentials::of(const st_ProviderSettings& settings) {
    // The order must match the member declarations: all five are strings, so a swap would compile
    // unnoticed.
    return {settings.providerClientId, settings.providerClientSecret, settings.providerUsername,
            settings.providerPassword, settings.providerJwt};
}

bool cRingCentral::login() {
    const st_ProviderSettings current = settings();
    const std::string body = current.providerJwt.empty()
                                 ? makeCredentials(current.providerUsername, current.providerPassword)
                                 : makeJwtGrant(current.providerJwt);
    // Taken from the same copy as the request, so the later comparison is with the login really
    // sent.
    const st_Credentials credentials = st_Credentials::of(current);
    std::string response;
    std::string connectionLog;
    // The result can be ignored: without a connection response stays empty, which parses as
    // notJson and fails the login.
    exchangeWithProvider(*this, tokenHeaders(current) + body, response, connectionLog);
    st_TokenAnswer answer;
    std::string error;
    switch (readTokenAnswer(response, answer, error)) {
        case eTokenParse::notJson:
            return false;
        case eTokenParse::badField:
            updateLog(error, loginLogAddress);
            return false;
        case eTokenParse::ok:
            break;
    }
    // Stored before the test for emptiness, so an answer without a token also clears the old one
    // and the next command tries to log in again.
    if (!storeTokenOf(credentials, answer.accessToken)) {
        updateLog("[WARNING] Login settings changed during the login; its token is not used.", loginLogAddress);
        return false;
    }
    if (answer.accessToken.empty()) {
        updateLog("[ERROR] Access token empty. Login failed.", loginLogAddress);
        return false;
    }
    startRefresher(answer.refreshToken, credentials);
    return true;
}

bool cRingCentral::storeTokenOf(const st_Credentials& login, std::string token) {
    // Comparison and assignment share one lock, so no change made under stateMutex can fall
    // between them.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!(st_Credentials::of(state) == login)) return false;
    accessToken = std::move(token);
    return true;
}

void cRingCentral::startRefresher(const std::string& refreshToken, const st_Credentials& login) {
    // Empty unless a shared pointer owns the provider; the token then works but is not renewed.
    std::weak_ptr<cRingCentral> self = weak_from_this();
    if (self.expired()) return;
    // Counted before the thread exists, so its own countdown cannot come first; a failed start
    // takes it back.
    ++refresherCount;
    try {
        std::thread(&cRingCentral::refreshToken, std::move(self), signal, refreshToken, login).detach();
    } catch (const std::system_error& failure) {
        --refresherCount;
        updateLog(std::string("[ERROR] Couldn't start the token refresher: ") + failure.what(), loginLogAddress);
    }
}

void cRingCentral::refreshToken(std::weak_ptr<cRingCentral> provider, std::shared_ptr<st_RefreshSignal> signal,
                                std::string refreshToken, st_Credentials login) {
    for (;;) {
        int32_t wait = 0;
        // This strong pointer ends with the if statement. Held through the sleep, it would keep
        // the provider alive and its destructor could not wake the refresher.
        if (const auto self = provider.lock()) {
            wait = self->refreshWait;
            self->updateLog("[INFO] Going to wait " + std::to_string(wait) + " seconds now.",
                            self->settings().providerHostname);
        } else {
            return;
        }
        if (!signal->sleepWhileProviderLives(wait)) return;
        // Keeps the provider alive through the whole exchange in renew. If this is the last owner,
        // the provider is destroyed on this thread and the next lock ends the loop.
        const auto self = provider.lock();
        if (!self || !self->renew(refreshToken, login)) return;
    }
}

bool cRingCentral::leaveWhenTooMany() {
    // Leaving and counting down is one step, so two refreshers that wake together cannot both end.
    for (int32_t count = refresherCount.load(); count >= 2;) {
        // With a count of 2 and two refreshers here, one swaps 2 for 1 and leaves; the other's
        // swap fails, reloads count as 1 and ends the loop, so it stays.
        if (refresherCount.compare_exchange_weak(count, count - 1)) {
            updateLog("[WARNING] Too many refreshers, ending this one.", settings().providerHostname);
            return true;
        }
    }
    return false;
}

// Each return of false has counted this refresher down exactly once; a return of true keeps it for
// another round.
bool cRingCentral::renew(std::string& refreshToken, const st_Credentials& login) {
    if (leaveWhenTooMany()) return false;
    const st_ProviderSettings current = settings();
    if (!(st_Credentials::of(current) == login)) return leaveForChangedLogin(current.providerHostname);
    updateLog("[INFO] Waited " + std::to_string(refreshWait) + " seconds and going to do the refresh.",
              current.providerHostname);
    std::string response;
    std::string connectionLog;
    const std::string request =
        tokenHeaders(current) + makeBody("grant_type=refresh_token&refresh_token=" + refreshToken);
    // Without a connection the refresh token is kept and tried again after the next sleep.
    if (exchangeWithProvider(*this, request, response, connectionLog) == 0) return true;
    st_TokenAnswer answer;
    std::string error;
    switch (readTokenAnswer(response, answer, error)) {
        case eTokenParse::notJson:
            updateLog("[ERROR] Response token update failed to parse JSON.", current.providerHostname);
            // Goes on with expiresIn at 0, so the check below ends the refresher, whereas a bad
            // field keeps it running.
            break;
        case eTokenParse::badField:
            updateLog(error, current.providerHostname);
            return true;
        case eTokenParse::ok:
            break;
    }
    // Only exactly 3600 passes: 7200 or a missing field ends the refresher. The stored access
    // token stays in use until a 4xx answer clears it.
    if (answer.expiresIn != 3600) {
        updateLog("[WARNING] Couldn't refresh session. Ending this refresher.", current.providerHostname);
        --refresherCount;
        return false;
    }
    // Checked a second time because the settings may have changed during the exchange.
    if (!storeTokenOf(login, answer.accessToken)) return leaveForChangedLogin(current.providerHostname);
    // Writes to the refresher thread's own string, so its next round sends the token just
    // received.
    refreshToken = answer.refreshToken;
    return true;
}

// The result is false in every case, so renew can return it directly.
bool cRingCentral::leaveForChangedLogin(const std::string& logAddress) {
    updateLog("[WARNING] Login settings changed. Ending this refresher.", logAddress);
    --refresherCount;
    return false;
}

} // namespace telvina
