/*
 * Turns the lines of a rights file into rules, finds the rule for a client and builds the texts of
 * the audit log. Parsing goes down from parseRights through readRule to a reader for WHO and
 * readers for the rights; each fills its part of the rule or gives a reason in error, which
 * parseRights puts behind the line number. A check starts with matchRule, then asks contains or
 * allows of the rule found. The parsing helpers pass views into one copied line, and what a rule
 * keeps is copied out of it.
 */
#include "ClientRights.h"

#include "LogText.h"
#include "StliWords.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace telvina {

namespace {

constexpr std::string_view certificatePrefix = "cert:";
constexpr std::string_view addressPrefix = "address:";
constexpr std::size_t maxRangeDigits = 18; // fits std::uint64_t

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so that
// the readers can refuse a stray comma. The parts are views and last only as long as the
// characters of text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t start = text.find_first_not_of(' '); start != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(' ', start);
        found.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(' ', end);
    }
    return found;
}

// The whole text must be digits: "12a", "-5" and "" give nothing. The length limit also rules out
// overflow, as eighteen nines are far below the largest 64-bit value.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > maxRangeDigits) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Where WHO ends: at the first colon followed by a blank or by the end of the line, so that the
// colons of an IPv6 range or a certificate name stay part of it.
std::size_t whoEnd(std::string_view line) {
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1))
        if (colon + 1 == line.size() || line[colon + 1] == ' ') return colon;
    return std::string_view::npos;
}

bool readWho(std::string_view who, st_RightsRule& rule, std::string& error) {
    rule.who = std::string(who);
    if (who == "any") {
        rule.kind = st_RightsRule::eWho::any;
        return true;
    }
    if (who.starts_with(certificatePrefix)) {
        rule.kind = st_RightsRule::eWho::certificate;
        rule.commonName = std::string(who.substr(certificatePrefix.size()));
        // The name is empty for a line such as "cert:: raw=*", whose WHO is "cert:". With "cert:
        // raw=*" whoEnd stops at the first colon, so WHO is just "cert" and fails further down.
        if (!rule.commonName.empty()) return true;
        error = "cert: names no common name";
        return false;
    }
    if (who.starts_with(addressPrefix)) {
        rule.kind = st_RightsRule::eWho::address;
        st_AllowList list = parseAllowList(who.substr(addressPrefix.size()));
        rule.ranges = std::move(list.ranges);
        if (list.badEntries.empty() && !rule.ranges.empty()) return true;
        error = "\"" + std::string(who.substr(addressPrefix.size())) +
                "\" is not an address, a range or one of loopback, private";
        return false;
    }
    error = "\"" + std::string(who) + "\" is none of cert:NAME, address:RANGE, any";
    return false;
}

// The value "100-199,reception" adds the range 100 to 199 and the extension "reception". An item
// whose two sides are not both numbers, such as "front-desk", is kept whole as an extension.
bool readExtensions(std::string_view value, st_ExtensionSet& set, std::string& error) {
    if (value == "*" || value == "none") {
        set.all = value == "*";
        return true;
    }
    for (std::string_view item : split(value, ',')) {
        // Inside a list * and none are refused, so "100,*" is an error and does not quietly mean
        // everything.
        if (item.empty() || item == "*" || item == "none") {
            error = "\"" + std::string(value) + "\" is not a list of extensions and ranges A-B (or * or none)";
            return false;
        }
        const std::size_t dash = item.find('-');
        const std::optional<std::uint64_t> low = number(item.substr(0, dash));
        const std::optional<std::uint64_t> high =
            dash == std::string_view::npos ? std::nullopt : number(item.substr(dash + 1));
        if (low && high) {
            if (*low > *high) {
                error = "the range \"" + std::string(item) + "\" ends before it begins";
                return false;
            }
            set.ranges.emplace_back(*low, *high);
        } else {
            set.extensions.emplace_back(item);
        }
    }
    return true;
}

bool isMethodWord(std::string_view method) {
    return method == "*" || (!method.empty() && std::all_of(method.begin(), method.end(),
                                                            [](unsigned char c) { return std::isalpha(c) != 0; }));
}

// Each item is cut at its first colon, so a prefix may hold further colons, but neither a comma,
// which ends the item, nor a blank, which ends the word.
bool readRaw(std::string_view value, st_RawRights& raw, std::string& error) {
    if (value == "*" || value == "none") {
        raw.all = value == "*";
        return true;
    }
    for (std::string_view item : split(value, ',')) {
        const std::size_t colon = item.find(':');
        const std::string_view method = item.substr(0, colon);
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
        // An empty prefix is refused because every resource starts with it; a rule that means
        // every request says * instead.
        if (!isMethodWord(method) || prefix.empty()) {
            error = "\"" + std::string(item) + "\" is not METHOD:RESOURCE-PREFIX (or * or none)";
            return false;
        }
        raw.grants.push_back(st_RawGrant{std::string(method), std::string(prefix)});
    }
    return true;
}

bool readRight(std::string_view word, st_RightsRule& rule, std::vector<std::string>& seen, std::string& error) {
    const std::size_t equals = word.find('=');
    const std::string name(word.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    if (name != "monitor" && name != "control" && name != "raw") {
        error = "\"" + std::string(word) + "\" is none of monitor=, control=, raw=";
        return false;
    }
    // The readers add to what the rule already holds, so a second monitor= would widen the first
    // one; it is an error instead.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        error = name + "= is given twice";
        return false;
    }
    seen.push_back(name);
    if (value.empty()) {
        error = name + "= has no value";
        return false;
    }
    if (name == "raw") return readRaw(value, rule.raw, error);
    return readExtensions(value, name == "monitor" ? rule.monitor : rule.control, error);
}

// Gives a rule, or nothing with the reason in error. A line with a WHO and no rights is valid: its
// rule grants nothing, yet it still matches, and so withholds what a later, wider rule would give.
std::optional<st_RightsRule> readRule(std::string_view line, std::string& error) {
    const std::size_t end = whoEnd(line);
    if (end == std::string_view::npos) {
        error = "no \"WHO:\" followed by a blank";
        return std::nullopt;
    }
    st_RightsRule rule;
    if (!readWho(trimmed(line.substr(0, end)), rule, error)) return std::nullopt;
    std::vector<std::string> seen;
    for (std::string_view word : words(line.substr(end + 1))) {
        // Only a # that begins a word counts, so one inside a raw prefix stays part of it.
        if (word.starts_with('#')) break; // a comment to the end of the line
        if (!readRight(word, rule, seen, error)) return std::nullopt;
    }
    return rule;
}

// A "." or ".." path segment, also percent-encoded, or an encoded slash or a backslash, any of
// which a provider may resolve to a resource outside the prefix that was compared.
bool leavesPrefix(std::string_view resource) {
    const std::string_view path = resource.substr(0, resource.find_first_of("?#"));
    std::string lowered(path);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered.find('\\') != std::string::npos || lowered.find("%2f") != std::string::npos ||
        lowered.find("%5c") != std::string::npos)
        return true;
    for (std::string_view segment : split(lowered, '/')) {
        std::string decoded;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            // The text is lowered already, so ".%2E" and "%2e%2e" both become "..", while "a..b"
            // and "..." pass. Adding 2 here and 1 in the loop steps over the three characters.
            if (segment.substr(i, 3) == "%2e") {
                decoded += '.';
                i += 2;
            } else {
                decoded += segment[i];
            }
        }
        if (decoded == "." || decoded == "..") return true;
    }
    return false;
}

} // namespace

// Tries the listed extensions as text first, then the ranges as numbers. With the range 100-199,
// "150" is contained and "200" is not; a text that is no number can only match a listed extension.
bool st_ExtensionSet::contains(std::string_view extension) const {
    if (all) return true;
    if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) return true;
    const std::optional<std::uint64_t> value = number(extension);
    return value && std::any_of(ranges.begin(), ranges.end(),
                                [&](const auto& range) { return range.first <= *value && *value <= range.second; });
}

// The path is checked before any grant, since a matching prefix says nothing about a path that may
// leave it; with * there is no prefix to leave. Method and prefix are compared in their exact
// letter case.
bool st_RawRights::allows(std::string_view method, std::string_view resource) const {
    if (all) return true;
    if (leavesPrefix(resource)) return false;
    return std::any_of(grants.begin(), grants.end(), [&](const st_RawGrant& grant) {
        return (grant.method == "*" || grant.method == method) && resource.starts_with(grant.resourcePrefix);
    });
}

// Goes on after a bad line, so that one pass names every faulty line.
st_RightsFile parseRights(const std::vector<std::string>& lines) {
    st_RightsFile file;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string blanked = lines[index];
        // The helpers split at blanks only, so tabs must be replaced first. The view line points
        // into blanked, which lives until the end of this round.
        std::replace(blanked.begin(), blanked.end(), '\t', ' ');
        const std::string_view line = trimmed(blanked);
        if (line.empty() || line.starts_with('#')) continue;
        std::string error;
        if (holdsControlCharacter(line)) {
            error = "a control character";
        } else if (std::optional<st_RightsRule> rule = readRule(line, error)) {
            file.rules.push_back(std::move(*rule));
            continue;
        }
        file.errors.push_back("line " + std::to_string(index + 1) + ": " + loggableInput(error));
    }
    return file;
}

// Order decides: a rule for any hides all rules after it. The result points into rules and is
// valid only while that vector lives unchanged.
const st_RightsRule* matchRule(const std::vector<st_RightsRule>& rules, const st_ClientIdentity& client) {
    for (const st_RightsRule& rule : rules) {
        switch (rule.kind) {
            case st_RightsRule::eWho::any:
                return &rule;
            case st_RightsRule::eWho::certificate:
                // A client without a verified certificate has an empty name, which must not match
                // a rule whose commonName is empty too.
                if (!client.commonName.empty() && client.commonName == rule.commonName) return &rule;
                break;
            case st_RightsRule::eWho::address:
                if (client.address && isAllowed(rule.ranges, *client.address)) return &rule;
                break;
        }
    }
    return nullptr;
}

std::string auditMessage(std::string_view identity, std::string_view clientAddress, std::string_view request,
                         std::string_view outcome) {
    std::string message = "Audit: client ";
    message.append(clientAddress).append(" as ").append(identity).append(", ");
    message.append(loggableInput(request)).append(": ").append(outcome);
    return message;
}

// For "GET" and "/calls?key=1" the text ends in "GET /calls?(query not logged)". A dash stands for
// an empty method or resource, so the words keep their places.
std::string rawRequestText(std::string_view method, std::string_view resource) {
    const std::size_t query = resource.find('?');
    std::string text(stli::rawCommandWord);
    text.append(1, ' ').append(method.empty() ? "-" : method).append(1, ' ');
    text.append(resource.empty() ? "-" : resource.substr(0, query));
    if (query != std::string_view::npos) text.append("?(query not logged)");
    return text;
}

} // namespace telvina
