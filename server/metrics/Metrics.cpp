#include "Metrics.h"

#include "ProcessStats.h"

#include <algorithm>

namespace {

template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The code word of a reply line "error_ind CODE COMMAND".
std::string_view replyCodeOf(std::string_view replyLine) {
    const std::size_t start = replyLine.find(' ');
    if (start == std::string_view::npos) return {};
    const std::size_t end = replyLine.find_first_of(" \r\n", start + 1);
    return replyLine.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

} // namespace

cMetrics::cMetrics() : startTimeSeconds(processStartTimeSeconds()) {
    // The configuration in force is the one read at the start until a reload is applied.
    lastReloadSuccess.set(startTimeSeconds);
}

void cMetrics::countNotification(std::string_view action) {
    notifications.count(action);
    notificationsWindow.add();
}

void cMetrics::countIgnored(eIgnoredReason reason) {
    ignored[std::min(static_cast<std::size_t>(reason), ignored.size() - 1)].add();
}

void cMetrics::countDelivery(bool ok) {
    if (!ok) {
        deliveryFailures.add();
        return;
    }
    delivered.add();
    deliveredWindow.add();
}

void cMetrics::countRefused(eRefusedReason reason) {
    refused[std::min(static_cast<std::size_t>(reason), refused.size() - 1)].add();
}

void cMetrics::countCallControl(std::string_view request, std::string_view replyLine,
                                std::chrono::microseconds waited) {
    const std::string_view code = replyCodeOf(replyLine);
    callControl[indexOf(requests, request)][indexOf(replyCodes, code)].add();
    if (code == "SUCCESS") callControlSeconds.observe(waited);
}

void cMetrics::countProviderRequest(int32_t statusClass) {
    std::size_t index = indexOf(providerClasses, "other");
    if (statusClass >= 1 && statusClass <= 5) index = static_cast<std::size_t>(statusClass - 1);
    if (statusClass == 0) index = indexOf(providerClasses, "none");
    providerRequests[index].add();
}

void cMetrics::setPhoneSetup(st_PhoneSetup newSetup) {
    std::lock_guard<std::mutex> guard(stateMutex);
    setup = std::move(newSetup);
}

st_PhoneSetup cMetrics::phoneSetup() const {
    std::lock_guard<std::mutex> guard(stateMutex);
    return setup;
}

void cMetrics::recordReload(eReloadResult result) {
    using namespace std::chrono;
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    reloads[std::min(static_cast<std::size_t>(result), reloads.size() - 1)].add();
    // The success first: a page read in between shows the reload applied, never refused.
    if (result == eReloadResult::applied) lastReloadSuccess.set(now);
    lastReload.set(now);
}

void cMetrics::setListenerQuery(std::function<std::vector<st_ListenerState>()> query) {
    std::lock_guard<std::mutex> guard(stateMutex);
    listenerQuery = std::move(query);
}

std::vector<st_ListenerState> cMetrics::listenerStates() const {
    std::function<std::vector<st_ListenerState>()> query;
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        query = listenerQuery;
    }
    // Asked outside the lock: the listener takes locks of its own.
    return query ? query() : std::vector<st_ListenerState>{};
}

cMetrics& metrics() {
    static cMetrics processMetrics;
    return processMetrics;
}
