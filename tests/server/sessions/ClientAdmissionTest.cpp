// Admission of new connections: the allow-list, the per-address cap with its release, and the
// once-a-minute limit of refusal log lines.
#include "cClientAdmission.h"

#include <gtest/gtest.h>

namespace telvina {

using namespace std::chrono_literals;

namespace {

using Verdict = cClientAdmission::Verdict;

// The parse result is dereferenced unchecked, so pass only text that parseAddress accepts.
st_Address address(const char* text) { return *parseAddress(text); }

// Only the parsed ranges are passed on, so anything else parseAllowList returns about a list goes
// unnoticed here.
void configure(cClientAdmission& admission, const std::string& list, std::size_t cap) {
    admission.configure(st_AccessSettings{parseAllowList(list).ranges, cap});
}

TEST(ClientAdmission, CapCountsPerAddressUntilReleased) {
    cClientAdmission admission(nullptr);
    configure(admission, "loopback", 2);
    const st_Address peer = address("127.0.0.2");
    EXPECT_EQ(admission.admit(peer), Verdict::admitted);
    EXPECT_EQ(admission.admit(peer), Verdict::admitted);
    EXPECT_EQ(admission.admit(peer), Verdict::tooManyConnections);
    EXPECT_EQ(admission.admit(address("127.0.0.3")), Verdict::admitted);
    // One release is enough only because the refused third attempt took no slot: the count goes
    // from 2 to 1, and the next admit fits under the cap of 2.
    admission.release(peer);
    EXPECT_EQ(admission.admit(peer), Verdict::admitted);
    EXPECT_EQ(admission.admit(address("::ffff:127.0.0.2")), Verdict::tooManyConnections) << "mapped is the same peer";
}

TEST(ClientAdmission, NotAllowedIsNotCounted) {
    cClientAdmission admission(nullptr);
    configure(admission, "127.0.0.2", 1);
    EXPECT_EQ(admission.admit(address("127.0.0.3")), Verdict::notAllowed);
    EXPECT_EQ(admission.admit(address("127.0.0.2")), Verdict::admitted);
    configure(admission, "127.0.0.3", 1);
    EXPECT_FALSE(admission.isAllowed(address("127.0.0.2")));
    EXPECT_EQ(admission.admit(address("127.0.0.3")), Verdict::admitted);
}

TEST(ClientAdmission, RefusalsAreLoggedOncePerMinutePerAddress) {
    cClientAdmission admission(nullptr);
    configure(admission, "loopback", 1);
    // Times are passed in as offsets from one start, so the test needs no waiting.
    const auto start = cClientAdmission::Clock::now();
    const st_Address scanner = address("198.51.100.7");
    EXPECT_TRUE(admission.shouldLogRefusal(scanner, start));
    EXPECT_FALSE(admission.shouldLogRefusal(scanner, start + 59s));
    EXPECT_TRUE(admission.shouldLogRefusal(address("198.51.100.8"), start + 59s));
    // The minute runs from the last logged line, and the suppressed try at 59s does not extend it.
    // Exactly 60s is enough, and logging then starts a new minute, which silences 61s.
    EXPECT_TRUE(admission.shouldLogRefusal(scanner, start + 60s));
    EXPECT_FALSE(admission.shouldLogRefusal(scanner, start + 61s));
}

TEST(ClientAdmission, RefusalMessagesNameTheAddressAndTheReason) {
    cClientAdmission admission(nullptr);
    configure(admission, "loopback", 3);
    EXPECT_EQ(admission.refusalMessage(Verdict::notAllowed, "192.0.2.9"),
              "[WARNING] Connection from 192.0.2.9 refused: not in serverAllowedClients.");
    // Nothing was admitted here, so the 3 in the text is the configured cap, not a live count.
    EXPECT_EQ(admission.refusalMessage(Verdict::tooManyConnections, "127.0.0.2"),
              "[WARNING] Connection from 127.0.0.2 refused: 3 connections from this address are open "
              "(serverMaxClientsPerAddress).");
}

} // namespace

} // namespace telvina
