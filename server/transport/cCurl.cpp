#include "cCurl.h"

#include <curl/curl.h>

#include <algorithm>

namespace {

// libcurl's global set-up is not thread-safe; run it once before the first handle.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

cCurl::~cCurl() { deinit(); }

void cCurl::init() {
    std::lock_guard<cBriefMutex> lock(handleMutex);
    createHandle();
}

void cCurl::deinit() {
    std::lock_guard<cBriefMutex> lock(handleMutex);
    curl_easy_cleanup(static_cast<CURL*>(handle));
    handle = nullptr;
}

void cCurl::createHandle() {
    if (handle != nullptr) return;
    initialiseLibrary();
    handle = curl_easy_init();
}

std::string cCurl::curlEncode(const std::string& text) {
    std::lock_guard<cBriefMutex> lock(handleMutex);
    createHandle();
    char* escaped = curl_easy_escape(static_cast<CURL*>(handle), text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return "";
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

std::string cCurl::curlDecode(const std::string& text) {
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::lock_guard<cBriefMutex> lock(handleMutex);
    createHandle();
    int length = 0;
    char* decoded =
        curl_easy_unescape(static_cast<CURL*>(handle), spaced.data(), static_cast<int>(spaced.size()), &length);
    if (decoded == nullptr) return "";
    // All of it: a decoded zero byte is left for the caller to refuse, never a silent cut.
    std::string result(decoded, static_cast<std::size_t>(std::max(length, 0)));
    curl_free(decoded);
    return result;
}
