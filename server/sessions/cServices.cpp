/*
 * Keeps the provider and session limits that sessions share, handing out copies under a brief
 * lock, so a reload can swap either while requests run on.
 */
#include "cServices.h"

#include "cClientAdmission.h"
#include "cMemoryBudget.h"

#include <mutex>
#include <utility>

namespace telvina {

// The members' declaration order matters: log is read from provider before currentProvider takes
// it by move, and registry receives the finished log.
cServices::cServices(std::shared_ptr<cProvider> provider, cPhoneRegistry* phoneRegistry, std::string address,
                     st_SessionLimits sessionLimits)
    : log(provider->logWriter()),
      logAddress(std::move(address)),
      phones(phoneRegistry),
      registry(log, phoneRegistry),
      currentProvider(std::move(provider)),
      limits(sessionLimits) {}

std::shared_ptr<cProvider> cServices::provider() const {
    std::lock_guard<cBriefMutex> guard(mutex);
    return currentProvider;
}

void cServices::setProvider(std::shared_ptr<cProvider> replacement) {
    std::lock_guard<cBriefMutex> guard(mutex);
    currentProvider = std::move(replacement);
}

st_SessionLimits cServices::sessionLimits() const {
    std::lock_guard<cBriefMutex> guard(mutex);
    return limits;
}

void cServices::configureAccess(const Config& config) {
    {
        std::lock_guard<cBriefMutex> guard(mutex);
        // Sessions copy the limits when constructed, so a new idle time reaches later sessions
        // only.
        limits.clientIdleTime = readClientIdleTime(config);
    }
    cMemoryBudget::instance().configure(static_cast<std::size_t>(config.serverMemoryBudgetMB), log);
    registry.configureAccess(config);
}

} // namespace telvina
