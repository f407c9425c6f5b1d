#include "cProviderFactory.h"

#include "cAlliancePhones.h"
#include "cCustomProvider.h"
#include "cRingCentral.h"

std::shared_ptr<cProvider> cProviderFactory::CreateFactory(Config config) {
    st_ProviderSettings settings = st_ProviderSettings::fromConfig(config);
    if (config.providerId == "custom") return std::make_shared<cCustomProvider>(std::move(settings));
    if (config.providerId == "alliancephones") return std::make_shared<cAlliancePhones>(std::move(settings));
    return std::make_shared<cRingCentral>(std::move(settings));
}
