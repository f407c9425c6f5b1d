// Creates the provider kind that providerId names.
#pragma once

#include "Config.h"
#include "cProvider.h"

#include <memory>

namespace telvina {

class cProviderFactory {
public:
    // "custom": cCustomProvider; "alliancephones": cAlliancePhones; anything else (also empty):
    // cRingCentral. providerId is compared exactly. Made with make_shared, so that a RingCentral
    // refresher can watch its provider through a weak pointer. The provider logs through log (the
    // server's one log writer), or without one through a writer of its own at serverLogFilePath.
    static std::shared_ptr<cProvider> CreateFactory(Config config, std::shared_ptr<LogWriter> log = nullptr);
};

} // namespace telvina
