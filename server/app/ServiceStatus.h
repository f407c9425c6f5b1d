// The line of status text that systemd shows for the running server: its ports, clients and
// phones, with the ports that do not listen first ("TLS port 26536 in use, retrying; 1 of 2 ports,
// 14 clients, 12 of 12 phones ok").
#pragma once

#include "Metrics.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telvina {

class cPhoneRegistry;

struct st_ServiceFacts {
    std::vector<st_ListenerState> ports;
    int64_t clients = 0;
    std::size_t phonesOk = 0;         // phones set up whose status is ok
    std::size_t phonesConfigured = 0; // phone entries
};

// The facts now, from the metrics and the phones' statuses. Any thread.
st_ServiceFacts serviceFacts(const cPhoneRegistry& phones);

std::string serviceStatusText(const st_ServiceFacts& facts);

} // namespace telvina
