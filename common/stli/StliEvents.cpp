/*
 * Writes and reads the text lines that report telephone events, using one table of layouts for
 * both directions. A layout lists the fields in the order of their words, each either fixed text
 * or a value the caller gives. The eventLine functions look up a layout by event and fill it in.
 * cEventLine goes the other way: it splits a line at blanks, finds the layout by the first word
 * and maps a field to its word. Changing a layout therefore changes what is written and what is
 * understood together.
 */
#include "StliEvents.h"

#include <array>

namespace telvina {

namespace stli {

namespace {

// Two quote characters, not an empty text: an empty fixed text in a layout means that the caller
// supplies the value.
constexpr std::string_view emptyQuoted = "\"\"";

// With device, called and alerting 301 and calling 555, this layout gives: Delivered 301 newCall
// 301 555 301 "".
constexpr st_Field deliveredFields[] = {{eField::device, {}},         {eField::cause, "newCall"},
                                        {eField::calledDevice, {}},   {eField::callingDevice, {}},
                                        {eField::alertingDevice, {}}, {eField::callInfo, emptyQuoted}};
constexpr st_Field establishedFields[] = {{eField::device, {}},          {eField::cause, "newCall"},
                                          {eField::answeringDevice, {}}, {eField::callingDevice, {}},
                                          {eField::calledDevice, {}},    {eField::callInfo, emptyQuoted}};
// The party list is fixed as empty here, so a list passed by a caller would not be written.
constexpr st_Field connectionClearedFields[] = {
    {eField::device, {}}, {eField::cause, "normalClearing"}, {eField::releasingDevice, {}}, {eField::parties, "{}"}};
// The parties must stay the last field: their list contains blanks, and cEventLine::field() reads
// it up to the end of the line.
constexpr st_Field transferredFields[] = {{eField::device, {}},
                                          {eField::cause, "noCause"},
                                          {eField::transferringDevice, {}},
                                          {eField::transferredDevice, {}},
                                          {eField::parties, {}}};
constexpr st_Field heldFields[] = {{eField::device, {}}, {eField::cause, "noCause"}, {eField::heldDevice, {}}};
constexpr st_Field retrievedFields[] = {
    {eField::device, {}}, {eField::cause, "noCause"}, {eField::retrievingDevice, {}}};
// A raw event is laid out as an incoming call's Delivered line.
constexpr st_Field rawEventFields[] = {{eField::device, {}},         {eField::cause, rawEventCause},
                                       {eField::calledDevice, {}},   {eField::callingDevice, {}},
                                       {eField::alertingDevice, {}}, {eField::callInfo, emptyQuoted}};
// No cause word in this layout or in several of those below, so the position of a field has to be
// looked up per event and can't be assumed.
constexpr st_Field deviceInformationFields[] = {
    {eField::device, {}}, {eField::eventNumber, {}}, {eField::deviceKind, {}}};
constexpr st_Field deviceOnly[] = {{eField::device, {}}};
constexpr st_Field eventNumberFields[] = {{eField::device, {}}, {eField::eventNumber, {}}};
constexpr st_Field eventsLostFields[] = {{eField::device, {}}, {eField::lostCount, {}}};
constexpr st_Field conferencedFields[] = {
    {eField::device, {}}, {eField::cause, "noCause"}, {eField::conferencingDevice, {}}, {eField::parties, {}}};
constexpr st_Field divertedFields[] = {
    {eField::device, {}}, {eField::cause, "redirected"}, {eField::divertingDevice, {}}, {eField::newDestination, {}}};
constexpr st_Field doNotDisturbFields[] = {{eField::device, {}}, {eField::featureState, {}}};
constexpr st_Field forwardingFields[] = {
    {eField::device, {}}, {eField::forwardingType, {}}, {eField::newDestination, {}}};
constexpr st_Field snapshotFields[] = {
    {eField::device, {}}, {eField::callState, {}}, {eField::localDevice, {}}, {eField::remoteDevice, {}}};

// In eEvent order.
constexpr std::array<st_EventLayout, 19> events{{
    {eEvent::delivered, "Delivered", deliveredFields, true},
    {eEvent::established, "Established", establishedFields, true},
    {eEvent::connectionCleared, "ConnectionCleared", connectionClearedFields, true},
    {eEvent::transferred, "Transferred", transferredFields, true},
    {eEvent::held, "Held", heldFields, true},
    {eEvent::retrieved, "Retrieved", retrievedFields, true},
    {eEvent::rawEvent, {}, rawEventFields, true},
    {eEvent::deviceInformation, "DeviceInformation", deviceInformationFields, true},
    {eEvent::initiated, "Initiated", deviceOnly, false},
    {eEvent::queued, "Queued", deviceOnly, false},
    {eEvent::diverted, "Diverted", divertedFields, true},
    {eEvent::failed, "Failed", deviceOnly, false},
    {eEvent::eventNumber, "EventNumber", eventNumberFields, true},
    {eEvent::eventsLost, "EventsLost", eventsLostFields, true},
    {eEvent::snapshot, "Snapshot", snapshotFields, true},
    {eEvent::conferenced, "Conferenced", conferencedFields, true},
    {eEvent::doNotDisturb, "DoNotDisturb", doNotDisturbFields, true},
    {eEvent::forwarding, "Forwarding", forwardingFields, true},
    {eEvent::originated, "Originated", deviceOnly, false},
}};

// layoutOf() uses the event's number as an index without a check, so row i must hold event i, and
// a new event needs its row at the matching place.
constexpr bool inEventOrder() {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (static_cast<std::size_t>(events[i].event) != i) return false;
    return true;
}
// Turns a misplaced row into a build error; otherwise lines would silently be written with another
// event's layout.
static_assert(inEventOrder());

// The first entry for a field wins. A field that was not given yields an empty view, not an error.
std::string_view valueOf(eField field, FieldValues values) {
    for (const auto& [given, value] : values)
        if (given == field) return value;
    return {};
}

// Fixed text takes precedence over a given value. A missing value still gets its blank, so two
// blanks follow each other and the later fields keep their positions when the line is read.
std::string writeLine(std::string_view name, const st_EventLayout& layout, FieldValues values) {
    std::string line(name);
    for (const st_Field& field : layout.fields) {
        line += ' ';
        line += field.fixed.empty() ? valueOf(field.field, values) : field.fixed;
    }
    return line;
}

// The raw event's row has no name and is skipped, or a line with an empty first word would match
// it.
const st_EventLayout* namedLayout(std::string_view name) {
    for (const st_EventLayout& layout : events)
        if (!layout.name.empty() && layout.name == name) return &layout;
    return nullptr;
}

} // namespace

std::span<const st_EventLayout> eventTable() { return events; }

const st_EventLayout& layoutOf(eEvent event) { return events[static_cast<std::size_t>(event)]; }

// Word 0 is the event's name, hence the 1 added: callingDevice has index 3 in the Delivered layout
// and is word 4 of the line.
std::optional<std::size_t> fieldPosition(const st_EventLayout& layout, eField field) {
    for (std::size_t i = 0; i < layout.fields.size(); ++i)
        if (layout.fields[i].field == field) return i + 1;
    return std::nullopt;
}

std::string eventLine(eEvent event, FieldValues values) {
    const st_EventLayout& layout = layoutOf(event);
    return writeLine(layout.name, layout, values);
}

// The raw event's row carries no name of its own, so the caller's name becomes the first word.
std::string rawEventLine(std::string_view name, FieldValues values) {
    return writeLine(name, layoutOf(eEvent::rawEvent), values);
}

// Lets callers pass the values in braces. The span only refers to the list, which lives until the
// call is over, and the line is complete by then.
std::string eventLine(eEvent event, std::initializer_list<FieldValue> values) {
    return eventLine(event, FieldValues(values.begin(), values.size()));
}

std::string rawEventLine(std::string_view name, std::initializer_list<FieldValue> values) {
    return rawEventLine(name, FieldValues(values.begin(), values.size()));
}

namespace {

// Serves both kinds of list, as their elements convert to string_view.
template <typename Parties>
std::string joinedParties(const Parties& parties) {
    std::string list = "{";
    for (std::string_view party : parties) {
        // The list starts with its brace, so a size above 1 means a party is already in it: 301
        // and 302 give {301, 302}, and no parties give {}.
        if (list.size() > 1) list += ", ";
        list += party;
    }
    return list + "}";
}

} // namespace

std::string partyList(std::initializer_list<std::string_view> parties) { return joinedParties(parties); }

std::string partyList(std::span<const std::string> parties) { return joinedParties(parties); }

// Stores each word as start and length within text: "Held 301 noCause 301" becomes (0,4), (5,3),
// (9,7), (17,3). Two blanks in a row produce an empty word, and an empty line one empty word, so
// word 0 always exists.
cEventLine::cEventLine(std::string_view line) : text(line) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        words.emplace_back(start, (blank == std::string::npos ? text.size() : blank) - start);
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    found = namedLayout(word(0));
    // A raw event can have any name, so it is recognised by its cause in word 2, and only when the
    // name is not in the table. Otherwise found stays null and only the plain words can be read.
    if (!found && words.size() > 2 && word(2) == rawEventCause) found = &layoutOf(eEvent::rawEvent);
}

// An index past the end gives an empty view, the same as an empty word.
std::string_view cEventLine::word(std::size_t index) const {
    if (index >= words.size()) return {};
    return std::string_view(text).substr(words[index].first, words[index].second);
}

// The separator goes between words only; a start past the end gives an empty string.
std::string cEventLine::wordsFrom(std::size_t first, char separator) const {
    std::string joined;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) joined += separator;
        joined += word(i);
    }
    return joined;
}

// Gives no value when the event is unknown, its layout lacks the field or the line is too short.
// An empty word in the field's place is still a value. The views refer to text and must not
// outlive it.
std::optional<std::string_view> cEventLine::field(eField field) const {
    if (!found) return std::nullopt;
    const std::optional<std::size_t> position = fieldPosition(*found, field);
    if (!position || *position >= words.size()) return std::nullopt;
    // The list was split at its own blanks, so word() would return only "{301," of "{301, 302}".
    // Taking the rest of the line restores it whole.
    if (field == eField::parties) return std::string_view(text).substr(words[*position].first);
    return word(*position);
}

} // namespace stli

} // namespace telvina
