// The further call-control services beyond the six requests: consultation, alternating and
// reconnecting, conference, single-step transfer, deflection, do-not-disturb, forwarding and
// digits. One row per request a definition may have, and the reading of a service command's words.
//
// Constant data and pure functions: any thread.
#pragma once

#include "PhoneSettings.h"
#include "StliWords.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct st_ServiceInfo {
    notifyEnum kind;
    std::string_view definitionKey; // the request's key in a definition file
    stli::eCommand command;         // the STLI command that sends it
    // The placeholder the request's resource must hold for the value the command gives; empty
    // when the command gives none.
    std::string_view placeholder;
};

// Every service request, in kind order.
std::span<const st_ServiceInfo> serviceTable();
// The row of a service kind; null for any other kind.
const st_ServiceInfo* serviceOf(notifyEnum kind);
// True for the command words of the services.
bool isServiceCommand(std::string_view word);

inline constexpr std::string_view forwardingTypeWords[] = {"immediate", "busy", "noAnswer"};

// What a service command asks for, its words checked.
struct st_ServiceRequest {
    notifyEnum kind = notifyNone;
    std::string command; // the command word, which the reply names
    std::string extension;
    std::string number;         // the number of a consultation, transfer, deflection or forwarding
    std::string forwardingType; // immediate, busy or noAnswer
    std::string digits;
};

// The request of a service command's words (parseMessage), or the reply code that refuses them:
// INVALPARAM for a wrong number of words, an empty number, digits other than 0-9, '*' and '#'
// or a do-not-disturb state other than on and off; INVALIDFORWARDINGFEATURE for a forwarding type
// that is none of the three.
struct st_ServiceParse {
    std::optional<st_ServiceRequest> request;
    stli::eReplyCode refusal = stli::eReplyCode::success;
};
st_ServiceParse parseServiceRequest(const std::vector<std::string>& words);

// What a waiting service request has asked, for the event line of the report that confirms it.
struct st_PendingService {
    notifyEnum kind = notifyNone;
    std::string number;
    std::string forwardingType;

    bool operator==(const st_PendingService& other) const = default;
};
