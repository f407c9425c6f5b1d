// The provider kind for a custom HTTP service: raw commands go out with HTTP Basic authorisation
// from providerUsername and providerPassword (none when the user name is empty).
//
// Threads: sendHttpRequest runs on session threads, several at once; it keeps no state.
#pragma once

#include "cProvider.h"

namespace telvina {

class cCustomProvider : public cProvider {
public:
    cCustomProvider(st_ProviderSettings settings, std::shared_ptr<LogWriter> log);

    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string& command, int32_t* httpStatus) override;
};

} // namespace telvina
