/*
 * Creates the poller class chosen at compile time and holds the timeout conversion that the
 * pollers share.
 */
#include "cPoller.h"

#if defined(TELVINA_POLLER_EPOLL)
#include "cEpollPoller.h"
#elif defined(TELVINA_POLLER_KQUEUE)
#include "cKqueuePoller.h"
#else
#include "cPollPoller.h"
#endif

#include <algorithm>
#include <climits>

namespace telvina {

#if defined(TELVINA_POLLER_EPOLL)
using cChosenPoller = cEpollPoller;
#elif defined(TELVINA_POLLER_KQUEUE)
using cChosenPoller = cKqueuePoller;
#else
using cChosenPoller = cPollPoller;
#endif

std::unique_ptr<cPoller> cPoller::create(std::string& error, eUse use) {
    auto poller = std::make_unique<cChosenPoller>(error, use);
    // The constructor has already filled error; the unusable poller is destroyed here.
    if (!poller->ready()) return nullptr;
    return poller;
}

int cPoller::milliseconds(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return -1;
    // A timeout of -5 ms becomes 0 and returns at once; passed on as it is, a negative number
    // would mean no limit.
    return static_cast<int>(std::clamp<long long>(timeout->count(), 0, INT_MAX));
}

} // namespace telvina
