#include "Metrics.h"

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

cMetrics::cMetrics() {
    using namespace std::chrono;
    startTimeSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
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

cMetrics& metrics() {
    static cMetrics processMetrics;
    return processMetrics;
}
