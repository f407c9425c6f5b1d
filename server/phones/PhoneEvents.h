// A phone's notification as the event line that the monitoring clients get, and the changes it
// makes to the extension's transfer facts; the DeviceInformation line that may follow it.
//
// Pure functions; any thread.
#pragma once

#include "PhoneSettings.h"
#include "cPhoneDirectory.h"
#include "cSubscriberTable.h"

#include <optional>
#include <string>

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

struct st_PhoneEvent {
    std::string line;                 // without CR LF
    notifyEnum confirms = notifyNone; // the request state the notification records
    st_TransferFacts after;           // the extension's facts after it
};

// The event line of notification, given the extension's facts before it.
st_PhoneEvent phoneEventOf(const st_Notification& notification, const st_TransferFacts& before);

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
