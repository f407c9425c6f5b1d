/*
 * Stores what the threads report as it comes in, under one mutex, and does the matching when check
 * is called. For each monitoring span, check counts how often each event line had to arrive and
 * subtracts how often it did. The queries return copies, so callers hold no reference into the
 * guarded containers.
 */
#include "cSoakLedger.h"

namespace telvina {

void cSoakLedger::taken(st_TakenNotification notification) {
    std::lock_guard<std::mutex> lock(mutex);
    notifications.push_back(std::move(notification));
}

void cSoakLedger::monitored(st_MonitorSpan span) {
    std::lock_guard<std::mutex> lock(mutex);
    spans.push_back(std::move(span));
}

void cSoakLedger::dialled(const std::string& number, SoakClock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex);
    // emplace keeps the first time if the same number is dialled again.
    dials.emplace(number, when);
}

std::optional<SoakClock::time_point> cSoakLedger::dialTime(const std::string& number) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = dials.find(number);
    return found == dials.end() ? std::nullopt : std::optional(found->second);
}

void cSoakLedger::countDial(const std::string& replyCode) {
    std::lock_guard<std::mutex> lock(mutex);
    ++replies[replyCode];
}

st_LedgerResult cSoakLedger::check() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The pointers lead into notifications, so the lock must be held throughout: a push_back
    // meanwhile could move the elements.
    std::map<std::string, std::vector<const st_TakenNotification*>> byExtension;
    for (const st_TakenNotification& notification : notifications)
        byExtension[notification.extension].push_back(&notification);
    st_LedgerResult result;
    result.notifications = notifications.size();
    result.spans = spans.size();
    for (const st_MonitorSpan& span : spans) {
        // Counts rather than a set, because a line taken twice must arrive twice: with 3 expected
        // and 1 received, 2 are lost. Surplus copies are not an error here.
        std::map<std::string, int> expected;
        // With monitoring from 10 s to 20 s, a notification caused at 9 s and taken at 11 s is not
        // demanded.
        for (const st_TakenNotification* notification : byExtension[span.extension])
            if (notification->cause >= span.confirmed && notification->taken <= span.ended)
                ++expected[notification->eventLine];
        for (const auto& [line, count] : expected) {
            result.expectedDeliveries += static_cast<size_t>(count);
            auto got = span.received.find(line);
            const int missing = count - (got == span.received.end() ? 0 : got->second);
            if (missing <= 0) continue;
            result.lostDeliveries += static_cast<size_t>(missing);
            if (result.examples.size() < 10) result.examples.push_back(span.extension + ": " + line);
        }
    }
    return result;
}

std::map<std::string, size_t> cSoakLedger::dialReplies() const {
    std::lock_guard<std::mutex> lock(mutex);
    return replies;
}

std::map<std::string, size_t> cSoakLedger::takenByEvent() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, size_t> counts;
    for (const st_TakenNotification& notification : notifications)
        ++counts[notification.eventLine.substr(0, notification.eventLine.find(' '))];
    return counts;
}

} // namespace telvina
