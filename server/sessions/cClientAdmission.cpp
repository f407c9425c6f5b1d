/*
 * Turns the access options into settings and decides by them who may connect and how many
 * connections an address may hold. The readers report a value they cannot use, when problems is
 * given, and carry on with what is left or a default. admit looks at the address first and then
 * counts; each admitted verdict needs one release, or the address keeps a place taken for good.
 * Refusals have a table of their own, which only rations their log lines.
 */
#include "cClientAdmission.h"

#include "LogText.h"

#include <charconv>

namespace telvina {

namespace {

constexpr std::size_t defaultMaxClientsPerAddress = 256;
// Beyond this many remembered refusals the old ones are forgotten, so that a scan over many
// addresses cannot grow the table without end.
constexpr std::size_t refusalMemory = 4096;

void note(std::vector<st_ConfigProblem>* problems, const char* option, std::string text, std::string consequence) {
    if (problems != nullptr) problems->push_back({0, option, std::move(text), std::move(consequence), false});
}

std::vector<st_AddressRange> allowedRanges(const std::string& text, std::vector<st_ConfigProblem>* problems) {
    st_AllowList list = parseAllowList(text);
    for (const std::string& entry : list.badEntries)
        note(problems, "serverAllowedClients",
             "Option serverAllowedClients: \"" + loggableInput(entry) +
                 "\" is not an address, a range without host bits (everyone is written any, never /0) or one of "
                 "loopback, private, any",
             "; ignored.");
    // One good entry is enough to keep the list. With two bad entries and no good one, problems
    // gets three items: one for each entry and one for the list as a whole.
    if (!list.ranges.empty()) return list.ranges;
    note(problems, "serverAllowedClients", "Option serverAllowedClients has no valid entry",
         "; only loopback clients are allowed.");
    return loopbackRanges();
}

std::size_t maxClientsFrom(const std::string& text, std::vector<st_ConfigProblem>* problems) {
    std::size_t value = 0;
    // The number has to fill the whole text: "12x" stops before the x, so end is not the text's
    // end. Empty text, a sign, 0 and a value too large for size_t end up at the default as well.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    note(problems, "serverMaxClientsPerAddress", "Option serverMaxClientsPerAddress is not a positive number",
         ", using " + std::to_string(defaultMaxClientsPerAddress));
    return defaultMaxClientsPerAddress;
}

} // namespace

std::chrono::minutes readClientIdleTime(const Config& config, std::vector<st_ConfigProblem>* problems) {
    const std::string& text = config.serverClientIdleMinutes;
    // About two years; a longer limit would overflow the clock's deadlines.
    constexpr unsigned longest = 1000000;
    unsigned minutes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
    // Unlike in maxClientsFrom, 0 is a valid value here. 1000000 still passes, while 1000001 is
    // reported and leaves idle clients without a limit.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && minutes <= longest)
        return std::chrono::minutes(minutes);
    note(problems, "serverClientIdleMinutes",
         "Option serverClientIdleMinutes is \"" + loggableInput(text) + "\", not a number of minutes up to " +
             std::to_string(longest),
         "; idle clients stay");
    return std::chrono::minutes(0);
}

bool readPlainStli(const Config& config, std::vector<st_ConfigProblem>* problems) {
    // The words are compared exactly, so "Off" is reported and counts as on.
    if (config.serverPlainStli != "on" && config.serverPlainStli != "off")
        note(problems, "serverPlainStli",
             "Option serverPlainStli is \"" + loggableInput(config.serverPlainStli) + "\", neither on nor off",
             "; using on");
    return config.serverPlainStli != "off";
}

st_AccessSettings readAccessSettings(const Config& config, std::vector<st_ConfigProblem>* problems) {
    return st_AccessSettings{allowedRanges(config.serverAllowedClients, problems),
                             maxClientsFrom(config.serverMaxClientsPerAddress, problems)};
}

cClientAdmission::cClientAdmission(cPhoneRegistry* registry) : phones(registry) {
    // Until configure is called, the list of a default Config applies, with the default limit of
    // 256 connections.
    settings.allowed = parseAllowList(Config().serverAllowedClients).ranges;
}

void cClientAdmission::configure(const st_AccessSettings& newSettings) {
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    settings = newSettings;
}

bool cClientAdmission::onAllowList(const st_Address& peer) const {
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    return telvina::isAllowed(settings.allowed, peer);
}

bool cClientAdmission::isAllowed(const st_Address& peer) const {
    return onAllowList(peer) || (phones != nullptr && phones->isPhoneAddress(peer));
}

cClientAdmission::Verdict cClientAdmission::admit(const st_Address& peer) {
    if (!isAllowed(peer)) return Verdict::notAllowed;
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    // The lookup adds a count of 0 for a new peer, so a refusal at 0, possible only with a limit
    // of 0, takes the entry out again: the map keeps only peers with open connections. With a
    // limit of 2, the third connection finds open at 2 and is refused.
    std::size_t& open = openConnections[peer];
    if (open >= settings.maxClientsPerAddress) {
        if (open == 0) openConnections.erase(peer);
        return Verdict::tooManyConnections;
    }
    ++open;
    return Verdict::admitted;
}

void cClientAdmission::release(const st_Address& peer) {
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    auto found = openConnections.find(peer);
    // A peer without an entry is ignored, so a count cannot wrap below zero.
    if (found == openConnections.end()) return;
    if (--found->second == 0) openConnections.erase(found);
}

bool cClientAdmission::shouldLogRefusal(const st_Address& peer, Clock::time_point now) {
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    // At 4096 entries, those at least 60 seconds old go first, since their peers would be logged
    // again anyway. If too few are that old, the whole table goes, and some peers are logged again
    // early.
    if (lastRefusalLog.size() >= refusalMemory) {
        std::erase_if(lastRefusalLog, [now](const auto& entry) { return now - entry.second >= refusalLogInterval; });
        if (lastRefusalLog.size() >= refusalMemory) lastRefusalLog.clear();
    }
    auto [entry, added] = lastRefusalLog.try_emplace(peer, now);
    if (added) return true;
    // A suppressed refusal leaves the stored time alone, so a peer that keeps trying is still
    // logged: at 0 s yes, at 59 s no, at 60 s yes.
    if (now - entry->second < refusalLogInterval) return false;
    entry->second = now;
    return true;
}

std::string cClientAdmission::refusalMessage(Verdict verdict, const std::string& address) const {
    if (verdict == Verdict::notAllowed)
        return "[WARNING] Connection from " + address + " refused: not in serverAllowedClients.";
    std::lock_guard<cBriefMutex> guard(admissionMutex);
    return "[WARNING] Connection from " + address + " refused: " + std::to_string(settings.maxClientsPerAddress) +
           " connections from this address are open (serverMaxClientsPerAddress).";
}

} // namespace telvina
