// URL encoding and decoding through a libcurl easy handle created on first use.
//
// Thread rule: encode and decode may run on any thread; each call holds handleMutex while it creates
// or uses the handle, since one libcurl handle must not serve two threads at once.
#pragma once

#include "cBriefMutex.h"

#include <mutex>
#include <string>

class cCurl {
public:
    cCurl() = default;
    ~cCurl();
    cCurl(const cCurl&) = delete;
    cCurl& operator=(const cCurl&) = delete;

    void init();
    void deinit();
    // Every byte but ASCII letters, digits and "-._~" becomes '%' and two upper-case hex digits.
    std::string curlEncode(const std::string& text);
    // '+' becomes a blank, then every %XX is decoded; a decoded zero byte stays in the result.
    std::string curlDecode(const std::string& text);

private:
    void createHandle(); // with handleMutex held

    void* handle = nullptr; // CURL*, guarded by handleMutex
    cBriefMutex handleMutex;
};
