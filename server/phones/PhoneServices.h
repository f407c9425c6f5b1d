// The further call-control services beyond the six requests: consultation, alternating and
// reconnecting, conference, single-step transfer, deflection, do-not-disturb, forwarding and
// digits. Their requests are rows of the phones' request table (PhoneWords.h); here is the
// reading of a service command's words.
//
// Constant data and pure functions: any thread.
#pragma once

#include "PhoneWords.h"
#include "StliWords.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

// Every service request, in kind order.
std::span<const st_PhoneRequestWords> serviceTable();
// The row of a service kind; null for any other kind.
const st_PhoneRequestWords* serviceOf(ePhoneRequest kind);
// True for the command words of the services.
bool isServiceCommand(std::string_view word);

inline constexpr std::string_view forwardingTypeWords[] = {"immediate", "busy", "noAnswer"};

// What a service command asks for, its words checked.
struct st_ServiceRequest {
    ePhoneRequest kind = ePhoneRequest::none;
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
    ePhoneRequest kind = ePhoneRequest::none;
    std::string number;
    std::string forwardingType;

    bool operator==(const st_PendingService& other) const = default;
};

} // namespace telvina
