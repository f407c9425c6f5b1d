// The rights that the server applies now: none configured (every client may do everything), or
// the rules of the rights file that serverClientRights names, re-read when that option or the
// file changes. A file with a bad line is rejected whole: the rights in force stay, and before
// any file was accepted no client has any right.
//
// Threads: the main thread (start-up) and then the watcher thread call configure and refresh;
// session threads call the checks. mutex guards table; file and lastRead belong to the thread
// that configures. A check takes the table's pointer under mutex and reads it without the lock.
#pragma once

#include "ClientRights.h"
#include "LogWriter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvina {

// What a check decided, and who the client counts as.
struct st_RightsDecision {
    bool allowed = false;
    std::string identity; // the matching rule's WHO, or a text that says why there is none
};

class cClientRights {
public:
    cClientRights();

    // Applies serverClientRights (a full path, empty for none): reads the file unless it is the one
    // in force with the same lines. Messages go to standard output and to log.
    void configure(const std::string& path, LogWriter& log);
    // Re-reads the file in force; applies it when its lines changed.
    void refresh(LogWriter& log);

    st_RightsDecision mayMonitor(const st_ClientIdentity& client, std::string_view extension) const;
    st_RightsDecision mayControl(const st_ClientIdentity& client, std::string_view extension) const;
    st_RightsDecision mayRaw(const st_ClientIdentity& client, std::string_view method, std::string_view resource) const;
    // False without serverClientRights: every client has every right.
    bool restricted() const;

    static constexpr std::string_view unrestrictedIdentity = "every client (no serverClientRights)";
    static constexpr std::string_view noRuleIdentity = "no rule";

private:
    struct st_Table {
        bool restricted = false;
        std::vector<st_RightsRule> rules;
    };

    std::shared_ptr<const st_Table> current() const;
    void install(std::shared_ptr<const st_Table> table);
    // Reads file and applies it, or names what is wrong and keeps (at start-up: withholds) rights.
    void load(LogWriter& log, bool startUp);
    void reject(const std::vector<std::string>& errors, LogWriter& log, bool startUp);
    // The decision of a table for client, given what the matching rule allows.
    template <typename Allows>
    st_RightsDecision decide(const st_ClientIdentity& client, Allows allows) const;

    mutable std::mutex mutex;
    std::shared_ptr<const st_Table> table; // guarded by mutex
    // The configuring thread's own: the file in force, its lines as last read (nothing when it
    // could not be read), and whether any configure has run yet.
    std::string file;
    std::optional<std::optional<std::vector<std::string>>> lastRead;
    bool configured = false;
};

} // namespace telvina
