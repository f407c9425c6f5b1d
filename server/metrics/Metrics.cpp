#include "Metrics.h"

#include "OsProcess.h"

#include <algorithm>
#include <optional>

namespace telvina {

namespace {

template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The row of a request word; the last for a word that is no call-control command.
std::size_t requestIndex(std::string_view request) {
    const auto& requests = cMetrics::requests;
    return static_cast<std::size_t>(
        std::find_if(requests.begin(), requests.end(),
                     [request](stli::eCommand command) { return stli::commandWord(command) == request; }) -
        requests.begin());
}

// The column of a code word; the last for a word that is none of the codes counted.
std::size_t codeIndex(std::string_view code) {
    const auto& codes = cMetrics::replyCodes;
    const std::optional<stli::eReplyCode> known = stli::findReplyCode(code);
    if (!known) return codes.size();
    return static_cast<std::size_t>(std::find(codes.begin(), codes.end(), *known) - codes.begin());
}

} // namespace

cMetrics::cMetrics() : startTimeSeconds(os::processStartTimeSeconds()) {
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
    const std::string_view code = stli::replyCodeOf(replyLine);
    callControl[requestIndex(request)][codeIndex(code)].add();
    if (code == stli::replyCodeWord(stli::eReplyCode::success)) callControlSeconds.observe(waited);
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

} // namespace telvina
