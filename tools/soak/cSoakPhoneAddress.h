// The phone-address client of the soak run: a configured phone at 127.0.0.4, outside
// serverAllowedClients, whose reports the server must take and deliver like any phone's, while an
// STLI line or a GET /metrics from the same address must be closed unanswered, as an outsider's.
// The soak run sends that phone's reports itself (the server never contacts it), and every report
// taken goes to the ledger, so the clients that monitor the phone must get each one.
//
// Threads: start and stop on the main thread, one thread for the reports and probes; the counters
// are atomics.
#pragma once

#include "cSoakLedger.h"
#include "cSoakServer.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace telvina {

struct st_PhoneAddressCounts {
    size_t reportsTaken = 0;
    size_t reportsFailed = 0;   // not answered with 200 OK
    size_t requestsRefused = 0; // STLI and /metrics closed without a byte
    size_t requestsAdmitted = 0;
    size_t requestsUnanswered = 0;
};

class cSoakPhoneAddress {
public:
    static constexpr const char* address = "127.0.0.4";
    static constexpr const char* extension = "199";

    cSoakPhoneAddress(cSoakLedger& ledger, int port);
    ~cSoakPhoneAddress();

    void start();
    void stop();
    st_PhoneAddressCounts counts() const;

private:
    void run();
    // One report of an incoming call from the phone's address; its outcome goes to the counters.
    void report();
    // An STLI hello or a GET /metrics from the phone's address.
    void probe(bool metrics);

    cSoakLedger& ledger;
    int port;
    std::atomic<bool> stopping{false};
    std::thread worker;
    size_t nextNumber = 8000000; // worker thread only
    std::atomic<size_t> reportsTaken{0}, reportsFailed{0};
    st_OutsiderTally requests; // the STLI and /metrics probes
};

} // namespace telvina
