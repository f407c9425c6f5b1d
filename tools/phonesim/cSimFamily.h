// The phone families the simulator can stand for: the URLs each answers at, and the names of the
// settings its auto-configuration sets the action URLs with.
//
// Threads: pure functions, any thread.
#pragma once

#include "cSimHttp.h"

#include <optional>
#include <string>
#include <string_view>

namespace telvina {

enum class eSimFamily { phonesim, snom, yealink, grandstream, fanvil };

// The family of a --family value; nothing for an unknown name.
std::optional<eSimFamily> familyNamed(std::string_view name);

// What a control request asks for.
struct st_Control {
    // dial, answer, hangup, hold, retrieve, holdKey (hold or retrieve), transfer, config, status,
    // and the services: consult, alternate, reconnect, conference, deflect, dndOn, dndOff, dndKey
    // (the one key that turns do-not-disturb round), forwardOn, forwardOff, digits
    std::string name;
    std::string number; // the number dialled, the transfer, deflection or forwarding target, or the
                        // digits; empty when none
};

// The control request that request is for this family, or nothing for any other request.
std::optional<st_Control> controlOf(eSimFamily family, const st_HttpRequest& request);

// The report a setting of the family's auto-configuration configures ("onIncomingCall", ...), or
// nothing for a setting that names no action URL.
std::optional<std::string> actionOfSetting(eSimFamily family, std::string_view setting);

// True for the families that authenticate with a passcode in the query rather than a header.
bool takesPasscode(eSimFamily family);

} // namespace telvina
