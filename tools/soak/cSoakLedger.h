// What the soak run saw: every notification a phone had taken by the server, every span in which a
// client monitored an extension with the event lines it received, and the dialled numbers. At the
// end it checks that every notification reached every client that monitored its extension the
// whole time from the notification's cause to its taking.
//
// Threads: phone readers, client threads and the main thread; mutex guards everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvina {

using SoakClock = std::chrono::steady_clock;

struct st_TakenNotification {
    std::string extension;
    std::string eventLine;       // the line every monitoring client must get, without CR LF
    SoakClock::time_point cause; // when the soak run asked for what the phone reported
    SoakClock::time_point taken; // when the phone's report had its answer
};

// One client connection monitoring one extension, from the SUCCESS reply to the moment the
// client began to leave (or saw the connection end).
struct st_MonitorSpan {
    std::string extension;
    SoakClock::time_point confirmed;
    SoakClock::time_point ended;
    std::map<std::string, int> received; // event line (without CR LF) -> how often
};

struct st_LedgerResult {
    size_t notifications = 0;
    size_t spans = 0;
    size_t expectedDeliveries = 0;
    size_t lostDeliveries = 0;
    std::vector<std::string> examples; // a few lost deliveries, for the report
};

class cSoakLedger {
public:
    void taken(st_TakenNotification notification);
    void monitored(st_MonitorSpan span);
    void dialled(const std::string& number, SoakClock::time_point when);
    std::optional<SoakClock::time_point> dialTime(const std::string& number) const;
    void countDial(const std::string& replyCode);

    st_LedgerResult check() const;
    std::map<std::string, size_t> dialReplies() const;
    std::map<std::string, size_t> takenByEvent() const;

private:
    mutable std::mutex mutex;
    std::vector<st_TakenNotification> notifications;
    std::vector<st_MonitorSpan> spans;
    std::map<std::string, SoakClock::time_point> dials;
    std::map<std::string, size_t> replies;
};

} // namespace telvina
