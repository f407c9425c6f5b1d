/*
 * Turns the configuration into provider settings and hands them, with a log writer, to the
 * provider kind that providerId selects.
 */
#include "cProviderFactory.h"

#include "cAlliancePhones.h"
#include "cCustomProvider.h"
#include "cRingCentral.h"

namespace telvina {

std::shared_ptr<cProvider> cProviderFactory::CreateFactory(Config config, std::shared_ptr<LogWriter> log) {
    st_ProviderSettings settings = st_ProviderSettings::fromConfig(config);
    if (!log) log = std::make_shared<LogWriter>(config.serverLogFilePath);
    // Each branch returns, so settings and log are moved from only once on the way through.
    if (config.providerId == "custom") return std::make_shared<cCustomProvider>(std::move(settings), std::move(log));
    if (config.providerId == "alliancephones")
        return std::make_shared<cAlliancePhones>(std::move(settings), std::move(log));
    return std::make_shared<cRingCentral>(std::move(settings), std::move(log));
}

} // namespace telvina
