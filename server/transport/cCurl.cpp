#include "cCurl.h"

// Placeholder: replaced by the libcurl coder.
cCurl::~cCurl() = default;
void cCurl::init() {}
void cCurl::deinit() {}
std::string cCurl::curlEncode(const std::string& t) { return t; }
std::string cCurl::curlDecode(const std::string& t) { return t; }
