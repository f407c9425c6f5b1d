/*
 * Translates the HTTP requests of five phone families into one shared set of controls, each an
 * action name with a value that may be empty. controlOf checks the method and passes the request
 * to the family's translator; an empty optional means that the family does not know the request.
 * The translators for snom, yealink and fanvil share keyControl, to which each gives its own key
 * names. actionOfSetting is a separate path that turns a family's setting name into the common
 * report name. Nothing here keeps state, so each answer depends only on the arguments.
 */
#include "cSimFamily.h"

#include <span>
#include <utility>

namespace telvina {

namespace {

using Settings = std::span<const std::pair<std::string_view, std::string_view>>;

// The reports and the setting names each one has on the phone's own web interface.
constexpr std::pair<std::string_view, std::string_view> phonesimSettings[] = {{"onIncomingCall", "onIncomingCall"},
                                                                              {"onCalling", "onCalling"},
                                                                              {"onAnswerCall", "onAnswerCall"},
                                                                              {"onHangUp", "onHangUp"},
                                                                              {"onHoldCall", "onHoldCall"},
                                                                              {"onRetrieveCall", "onRetrieveCall"},
                                                                              {"onTransferCall", "onTransferCall"},
                                                                              {"onConference", "onConference"},
                                                                              {"onDeflect", "onDeflect"},
                                                                              {"onDndOn", "onDndOn"},
                                                                              {"onDndOff", "onDndOff"},
                                                                              {"onForwardOn", "onForwardOn"},
                                                                              {"onForwardOff", "onForwardOff"}};
// The phone's setting name is on the left, the common report name on the right. There is no row
// for onConference or onDeflect, so no snom setting leads to those reports.
constexpr std::pair<std::string_view, std::string_view> snomSettings[] = {
    {"action_incoming_url", "onIncomingCall"},
    {"action_outgoing_url", "onCalling"},
    {"action_connected_url", "onAnswerCall"},
    {"action_disconnected_url", "onHangUp"},
    {"action_hold_url", "onHoldCall"},
    {"action_unhold_url", "onRetrieveCall"},
    {"action_transfer_url", "onTransferCall"},
    {"action_dnd_on_url", "onDndOn"},
    {"action_dnd_off_url", "onDndOff"},
    {"action_redirection_on_url", "onForwardOn"},
    {"action_redirection_off_url", "onForwardOff"}};

std::optional<st_Control> phonesimControl(const st_HttpRequest& request) {
    std::string_view path = request.path;
    if (!path.starts_with("/api/")) return std::nullopt;
    // 5 is the length of "/api/": "/api/dial" leaves "dial".
    const std::string name(path.substr(5));
    // POST is accepted for config alone. GET does not know config, because that name is missing
    // from the list below.
    if (request.method == "POST") return name == "config" ? std::optional(st_Control{name, ""}) : std::nullopt;
    const auto query = parseForm(request.query);
    // A missing number becomes an empty value and not a refusal, since names such as answer and
    // hangup share this path.
    const std::string number = formValue(query, "number").value_or("");
    // These names are already the common action names and pass through unchanged; the requests
    // after the loop are renamed.
    for (const char* known : {"dial", "transfer", "answer", "hangup", "hold", "retrieve", "status", "consult",
                              "alternate", "reconnect", "conference", "deflect"}) {
        if (name == known) return st_Control{name, number};
    }
    if (name == "dnd") {
        const std::string state = formValue(query, "state").value_or("");
        // Any other state matches nothing further down and ends as an unknown request.
        if (state == "on" || state == "off") return st_Control{state == "on" ? "dndOn" : "dndOff", ""};
    }
    if (name == "forward") return st_Control{"forwardOn", number};
    if (name == "unforward") return st_Control{"forwardOff", ""};
    if (name == "digits") return st_Control{"digits", formValue(query, "digits").value_or("")};
    return std::nullopt;
}

// The forwarding that snom's settings set: redirect_event all, busy or time with its number, or none.
std::optional<st_Control> snomForwarding(const std::vector<std::pair<std::string, std::string>>& settings) {
    const std::optional<std::string> event = formValue(settings, "redirect_event");
    if (!event) return std::nullopt;
    if (*event == "none") return st_Control{"forwardOff", ""};
    // busy reads its number from its own setting; all and time read redirect_number.
    // redirect_event=busy with redirect_busy_number=12 gives forwardOn with 12.
    const char* numberSetting = *event == "busy" ? "redirect_busy_number" : "redirect_number";
    const std::optional<std::string> number = formValue(settings, numberSetting);
    // An unknown event or a missing number yields no forwarding, which snomControl then treats as
    // an ordinary settings save.
    if ((*event != "all" && *event != "busy" && *event != "time") || !number) return std::nullopt;
    return st_Control{"forwardOn", *number};
}

// A key name as the families' key requests give it.
std::optional<st_Control> keyControl(std::string_view key, std::initializer_list<const char*> answer,
                                     std::initializer_list<const char*> hangup, std::initializer_list<const char*> hold,
                                     const char* transfer) {
    // Names are compared exactly, case included. An empty key, which callers pass when the request
    // has none, matches no name and gives no control.
    for (const char* name : answer)
        if (key == name) return st_Control{"answer", ""};
    for (const char* name : hangup)
        if (key == name) return st_Control{"hangup", ""};
    // The result is holdKey and not hold, because the request names only the key and does not say
    // whether to hold or to retrieve.
    for (const char* name : hold)
        if (key == name) return st_Control{"holdKey", ""};
    if (key == transfer) return st_Control{"transfer", ""};
    return std::nullopt;
}

std::optional<st_Control> snomControl(const st_HttpRequest& request) {
    // The same settings may arrive in the body of a POST or in the query of a GET.
    const auto query = parseForm(request.method == "POST" ? request.body : request.query);
    if (request.path == "/dummy.htm") {
        if (formValue(query, "settings") != "save") return std::nullopt;
        // Forwarding is tried first, so a save that carries valid forwarding settings gives that
        // control and not config.
        if (std::optional<st_Control> forwarding = snomForwarding(query)) return forwarding;
        return st_Control{"config", ""};
    }
    if (request.path != "/command.htm") return std::nullopt;
    // The order sets the precedence: a request with both number and key dials the number and
    // ignores the key.
    if (auto number = formValue(query, "number")) return st_Control{"dial", *number};
    if (auto digits = formValue(query, "key_dtmf")) return st_Control{"digits", *digits};
    const std::string key = formValue(query, "key").value_or("");
    // Like holdKey, this control leaves open whether the function goes on or off, as the key alone
    // does not tell.
    if (key == "DND") return st_Control{"dndKey", ""};
    return keyControl(key, {"ENTER", "OFFHOOK"}, {"CANCEL", "DISCONNECT"}, {"F_HOLD"}, "TRANSFER");
}

std::optional<st_Control> yealinkControl(const st_HttpRequest& request) {
    if (request.path != "/servlet") return std::nullopt;
    const std::string key = formValue(parseForm(request.query), "key").value_or("");
    // The value of key itself contains "=": key=number=123 has to reach this line as "number=123",
    // and skipping the 7 characters of "number=" leaves 123.
    if (key.starts_with("number=")) return st_Control{"dial", key.substr(7)};
    if (key == "DNDOn" || key == "DNDOff") return st_Control{key == "DNDOn" ? "dndOn" : "dndOff", ""};
    // AlwaysFwdOn=NUMBER, BusyFwdOn=NUMBER, NoAnswFwdOn=NUMBER=SECONDS, and their Off forms.
    for (const char* type : {"AlwaysFwd", "BusyFwd", "NoAnswFwd"}) {
        // The "=" is part of the prefix, so an On form without a number is not taken as
        // forwarding. All three types give the same forwardOn control, and the type is not passed
        // on.
        const std::string on = std::string(type) + "On=";
        // Keeps the number and drops the seconds. In "NoAnswFwdOn=123=20" the prefix has 12
        // characters and the next "=" is at 15, so 3 characters remain: 123. Without a second "=",
        // find returns npos, the length is huge and substr stops at the end of the text.
        if (key.starts_with(on))
            return st_Control{"forwardOn", key.substr(on.size(), key.find('=', on.size()) - on.size())};
        if (key == std::string(type) + "Off") return st_Control{"forwardOff", ""};
    }
    return keyControl(key, {"OK", "ENTER", "ANSWER"}, {"CANCEL"}, {"F_HOLD", "HOLD"}, "F_TRANSFER");
}

std::optional<st_Control> grandstreamControl(const st_HttpRequest& request) {
    const auto query = parseForm(request.query);
    if (request.path == "/cgi-bin/api-make_call")
        return st_Control{"dial", formValue(query, "phonenumber").value_or("")};
    // TRANSFER is the only key accepted on this path.
    if (request.path == "/cgi-bin/api-send_key")
        return formValue(query, "keys") == "TRANSFER" ? std::optional(st_Control{"transfer", ""}) : std::nullopt;
    if (request.path != "/cgi-bin/api-phone_operation") return std::nullopt;
    const std::string command = formValue(query, "cmd").value_or("");
    if (command == "acceptcall") return st_Control{"answer", ""};
    if (command == "endcall") return st_Control{"hangup", ""};
    // Hold and retrieve are separate commands in this family, so it needs no holdKey.
    if (command == "holdcall") return st_Control{"hold", ""};
    if (command == "unholdcall") return st_Control{"retrieve", ""};
    return std::nullopt;
}

// A key ending in ";ENTER" dials what stands before it: "123;ENTER" has 9 characters, and dropping
// the last 6 leaves 123. ";ENTER" alone is not longer than 6, so it goes on to keyControl, where
// it matches nothing. This relies on parseForm leaving the ";" inside the value.
std::optional<st_Control> fanvilControl(const st_HttpRequest& request) {
    if (request.path != "/cgi-bin/ConfigManApp.com") return std::nullopt;
    const std::string key = formValue(parseForm(request.query), "key").value_or("");
    // Digits followed by the enter key dial them.
    if (key.size() > 6 && key.ends_with(";ENTER")) return st_Control{"dial", key.substr(0, key.size() - 6)};
    return keyControl(key, {"OK"}, {"F_CANCEL"}, {"F_HOLD"}, "F_TRANSFER");
}

} // namespace

std::optional<eSimFamily> familyNamed(std::string_view name) {
    if (name == "phonesim") return eSimFamily::phonesim;
    if (name == "snom") return eSimFamily::snom;
    if (name == "yealink") return eSimFamily::yealink;
    if (name == "grandstream") return eSimFamily::grandstream;
    if (name == "fanvil") return eSimFamily::fanvil;
    return std::nullopt;
}

std::optional<st_Control> controlOf(eSimFamily family, const st_HttpRequest& request) {
    // The method is checked here because the yealink, grandstream and fanvil translators do not
    // look at it.
    const bool takesPost = family == eSimFamily::phonesim || family == eSimFamily::snom;
    if (request.method != "GET" && !(request.method == "POST" && takesPost)) return std::nullopt;
    switch (family) {
        case eSimFamily::phonesim:
            return phonesimControl(request);
        case eSimFamily::snom:
            return snomControl(request);
        case eSimFamily::yealink:
            return yealinkControl(request);
        case eSimFamily::grandstream:
            return grandstreamControl(request);
        case eSimFamily::fanvil:
            return fanvilControl(request);
    }
    // Reached only for a value outside the cases above. Leaving out a default label lets compilers
    // warn when a new family has no case.
    return std::nullopt;
}

std::optional<std::string> actionOfSetting(eSimFamily family, std::string_view setting) {
    // Families other than phonesim and snom get an empty table, so every setting name gives an
    // empty optional for them.
    const Settings settings = family == eSimFamily::phonesim ? Settings(phonesimSettings)
                              : family == eSimFamily::snom   ? Settings(snomSettings)
                                                             : Settings();
    for (const auto& [name, action] : settings) {
        if (name == setting) return std::string(action);
    }
    return std::nullopt;
}

// controlOf does not look at a passcode; this only tells the caller which family has one.
bool takesPasscode(eSimFamily family) { return family == eSimFamily::grandstream; }

} // namespace telvina
