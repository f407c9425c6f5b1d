// STLI event lines: the one table of the events a server sends on its own and the fields of each
// line in order, the writing of a line from its field values (the server) and the reading of a
// received line back into its event and fields (the plug-in).
//
// A line is the event's name, then its fields, each after one blank, then CR LF (not part of the
// texts here). The table and the functions are constant and pure: any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvina {

namespace stli {

enum class eEvent {
    delivered,
    established,
    connectionCleared,
    transferred,
    held,
    retrieved,
    rawEvent,
    deviceInformation,
    initiated,
    queued,
    diverted,
    failed,
    eventNumber, // follows an event line for a session that asked for event numbers
    eventsLost,  // a resumed session missed events that the history no longer holds
    snapshot,    // one call that the server knows on a device
    conferenced, // the device's calls joined in one conference
    doNotDisturb,
    forwarding,
    originated // a call the device began, as some clients and phones of other makers name it
};

enum class eField {
    device, // the monitored extension the line is about
    cause,  // a word saying why: "newCall", "normalClearing", "noCause", "rawEvent"
    calledDevice,
    callingDevice,
    alertingDevice, // the party whose phone rings
    answeringDevice,
    releasingDevice,
    transferringDevice,
    transferredDevice,
    heldDevice,
    retrievingDevice,
    parties,     // "{" parties joined by ", " "}"; the last field, so it may hold blanks
    callInfo,    // an empty quoted string
    eventNumber, // the device's event lines since the server started
    deviceKind,  // "(" the phone's kind ")"
    lostCount,   // how many events a resumed session missed beyond the history, as far as known
    callState,   // ringing, dialling, connected or held
    localDevice,
    remoteDevice,
    conferencingDevice,
    divertingDevice,
    newDestination, // where a diverted call or a forwarding goes; "off" for a forwarding ended
    featureState,   // "on" or "off"
    forwardingType, // immediate, busy or noAnswer; "unknown" when the phone set it of itself
};

struct st_Field {
    eField field;
    std::string_view fixed; // the text the server always writes here; empty: the line's own value
};

struct st_EventLayout {
    eEvent event;
    std::string_view name;            // empty for raw events: the phone's action names them
    std::span<const st_Field> fields; // the words after the name, in order
    bool sentByServer;                // false: only STLI servers of other makers send it
};

// The cause word that marks a raw event, whose name is the phone's own action.
inline constexpr std::string_view rawEventCause = "rawEvent";

// Every event, one row each.
std::span<const st_EventLayout> eventTable();
const st_EventLayout& layoutOf(eEvent event);
// The word position of a field in the event's lines (the name is word 0); nothing when the event
// has no such field.
std::optional<std::size_t> fieldPosition(const st_EventLayout& layout, eField field);

// Writing. A field the table fixes takes its fixed text; any other takes its value from values
// (empty when it is not given).
using FieldValue = std::pair<eField, std::string_view>;
using FieldValues = std::span<const FieldValue>;
std::string eventLine(eEvent event, FieldValues values);
std::string eventLine(eEvent event, std::initializer_list<FieldValue> values);
// A raw event under the phone's own action name.
std::string rawEventLine(std::string_view name, FieldValues values);
std::string rawEventLine(std::string_view name, std::initializer_list<FieldValue> values);
// "{a, b}": the parties field.
std::string partyList(std::initializer_list<std::string_view> parties);
std::string partyList(std::span<const std::string> parties);

// Reading: a received line without its CR LF, split at every single blank (two blanks in a row
// make an empty word; nothing is trimmed).
class cEventLine {
public:
    explicit cEventLine(std::string_view line);

    // The event the line's first word names (exactly, with case), or a raw event when that word
    // is no event's and the third is "rawEvent"; null for any other line (replies, say).
    const st_EventLayout* layout() const { return found; }
    std::size_t size() const { return words.size(); }
    std::string_view word(std::size_t index) const;
    // The words from first to the last, joined by separator.
    std::string wordsFrom(std::size_t first, char separator) const;
    // The text of a field; nothing for a line that ends before it or an event without it. The
    // parties field takes the rest of the line, blanks included.
    std::optional<std::string_view> field(eField field) const;

private:
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> words; // start and length in text
    const st_EventLayout* found = nullptr;
};

} // namespace stli

} // namespace telvina
