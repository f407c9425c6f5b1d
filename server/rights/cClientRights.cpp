/*
 * Keeps the rights in force in a table that is not changed once installed, only replaced whole.
 * Both configure and refresh lead to load, which compares the file's lines with those last read,
 * parses them, and either installs a new table or hands the errors to reject. The checks go
 * through decide, which takes the current table, matches the client to a rule and asks that rule.
 */
#include "cClientRights.h"

#include "Config.h"
#include "Log.h"

namespace telvina {

namespace {

const std::string logAddress = "0.0.0.0";

} // namespace

// A table, here one without restrictions, is in place from the start, so decide and restricted can
// use what current returns without a null check.
cClientRights::cClientRights() : table(std::make_shared<const st_Table>()) {}

std::shared_ptr<const cClientRights::st_Table> cClientRights::current() const {
    std::lock_guard<std::mutex> guard(mutex);
    return table;
}

void cClientRights::install(std::shared_ptr<const st_Table> replacement) {
    std::lock_guard<std::mutex> guard(mutex);
    table = std::move(replacement);
}

bool cClientRights::restricted() const { return current()->restricted; }

void cClientRights::configure(const std::string& path, LogWriter& log) {
    const bool startUp = !configured;
    configured = true;
    if (!startUp && path == file) return refresh(log);
    file = path;
    // Forgets the old file's lines, so that a new path is loaded even when its lines are the same.
    lastRead.reset();
    if (path.empty()) {
        if (startUp || !restricted()) return;
        install(std::make_shared<const st_Table>());
        log.write("[INFO] serverClientRights not set: every client has every right.", logAddress);
        return;
    }
    load(log, startUp);
}

void cClientRights::refresh(LogWriter& log) {
    if (!file.empty()) load(log, false);
}

void cClientRights::load(LogWriter& log, bool startUp) {
    std::vector<std::string> lines;
    std::optional<std::vector<std::string>> read;
    if (readConfigLines(file, lines)) read = std::move(lines);
    // The two levels of optional tell "not read yet" from "could not be read", so an unreadable or
    // bad file is reported once and not again at each refresh.
    if (lastRead && *lastRead == read) return;
    lastRead = read;
    if (!read) return reject({"cannot be read"}, log, startUp);
    st_RightsFile parsed = parseRights(*read);
    if (!parsed.errors.empty()) return reject(parsed.errors, log, startUp);
    // Counted here because the move below takes the rules out of parsed.
    const std::size_t rules = parsed.rules.size();
    install(std::make_shared<const st_Table>(st_Table{true, std::move(parsed.rules)}));
    log.write("[INFO] Client rights read from " + file + ": " + std::to_string(rules) + " rules.", logAddress);
}

// At start-up no client gets any right until the file is fixed; later the rights in force stay,
// so that a file saved with a slip neither locks everybody out nor grants anybody more.
void cClientRights::reject(const std::vector<std::string>& errors, LogWriter& log, bool startUp) {
    for (const std::string& error : errors) {
        const std::string message = "Rights file " + file + ": " + error;
        printMessage(message + "\n");
        log.write("[ERROR] " + message, logAddress);
    }
    // Restricted and without rules: matchRule finds nothing, so decide refuses every client.
    if (startUp) install(std::make_shared<const st_Table>(st_Table{true, {}}));
    const std::string outcome =
        startUp ? "no client has any right until it is fixed." : "the rights in force stay until it is fixed.";
    printMessage("Rights file " + file + " rejected: " + outcome + "\n");
    log.write("[ERROR] Rights file " + file + " rejected: " + outcome, logAddress);
}

// The first matching rule settles the matter, also when it refuses. The local pointer rights holds
// the table for the whole call, so rule stays valid even if another thread installs a new table
// meanwhile.
template <typename Allows>
st_RightsDecision cClientRights::decide(const st_ClientIdentity& client, Allows allows) const {
    const std::shared_ptr<const st_Table> rights = current();
    if (!rights->restricted) return {true, std::string(unrestrictedIdentity)};
    const st_RightsRule* rule = matchRule(rights->rules, client);
    if (rule == nullptr) return {false, std::string(noRuleIdentity)};
    return {allows(*rule), rule->who};
}

st_RightsDecision cClientRights::mayMonitor(const st_ClientIdentity& client, std::string_view extension) const {
    return decide(client, [&](const st_RightsRule& rule) { return rule.monitor.contains(extension); });
}

st_RightsDecision cClientRights::mayControl(const st_ClientIdentity& client, std::string_view extension) const {
    return decide(client, [&](const st_RightsRule& rule) { return rule.control.contains(extension); });
}

st_RightsDecision cClientRights::mayRaw(const st_ClientIdentity& client, std::string_view method,
                                        std::string_view resource) const {
    return decide(client, [&](const st_RightsRule& rule) { return rule.raw.allows(method, resource); });
}

} // namespace telvina
