// Creates the provider kind that providerId names.
#pragma once

#include "Config.h"
#include "cProvider.h"

#include <memory>

class cProviderFactory {
public:
    // "custom": cCustomProvider; "alliancephones": cAlliancePhones; anything else: cRingCentral.
    static std::shared_ptr<cProvider> CreateFactory(Config config);
};
