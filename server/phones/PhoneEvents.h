// A phone's notification as the event line that the monitoring clients get, and the changes it
// makes to the extension's transfer facts and do-not-disturb state; the DeviceInformation line
// that may follow it.
//
// Pure functions; any thread.
#pragma once

#include "PhoneServices.h"
#include "PhoneSettings.h"
#include "PhoneWords.h"
#include "cPhoneDirectory.h"
#include "cSubscriberTable.h"

#include <optional>
#include <string>
#include <vector>

namespace telvina {

// The values of one notification, the parties without their SIP address (removeSipAddress).
struct st_Notification {
    std::string action;
    std::string extension;
    std::string local;
    std::string remote;
};

// What a transfer spans, per extension: whether a call is held, and the number a MakeCall dialled
// while it was (empty: none).
struct st_TransferFacts {
    bool held = false;
    std::string transferTarget;

    bool operator==(const st_TransferFacts& other) const = default;
};

// What the server knows besides the transfer facts when a report of a service arrives: the request
// that waits for it, whose values the event line takes, and the parties of the device's calls.
struct st_ServiceContext {
    std::optional<st_PendingService> pending;
    std::vector<std::string> parties; // the other party of each call the device has, oldest first
};

struct st_PhoneEvent {
    std::string line;                                    // without CR LF
    ePhoneRequest confirms = ePhoneRequest::none;        // the request state the notification records
    ePhoneRequest confirmsService = ePhoneRequest::none; // the service request it confirms, if one of that kind waits
    st_TransferFacts after;                              // the extension's facts after it
    std::optional<bool> doNotDisturb;                    // the do-not-disturb state it reports
};

// The event line of notification, given the extension's facts before it and what it may confirm.
st_PhoneEvent phoneEventOf(const st_Notification& notification, const st_TransferFacts& before,
                           const st_ServiceContext& service = {});

// A party as the event line names it: without a leading "sip:", "sips:" or "tel:" (any case), and
// only the text before an '@' that follows its first character.
std::string removeSipAddress(const std::string& value);

// True for the event lines that a DeviceInformation line follows, for clients that want those.
bool takesDeviceInformation(const std::string& line);

// The texts of line for the subscribers of extension: with
// "DeviceInformation <extension> <n> (<kind>)" after it when the extension is a phone (count) and
// the line takes one, and "EventNumber <extension> <n>" after that when it is a phone.
st_EventTexts eventTextsOf(const std::string& extension, const std::string& line,
                           const std::optional<cPhoneDirectory::st_EventCount>& count);

} // namespace telvina
