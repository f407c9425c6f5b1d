// The rights file: one rule a line, "WHO: RIGHT RIGHT ...", naming a client (by its certificate's
// common name, its address or any) and the extensions it may monitor and control and the raw
// requests it may send. A client is known by the first rule that matches it.
//
// Values and pure functions, safe from any thread.
#pragma once

#include "AddressList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvina {

// Extensions as a rule lists them: single extensions, numeric ranges A-B, or every one.
struct st_ExtensionSet {
    bool all = false;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // inclusive bounds

    bool contains(std::string_view extension) const;
};

// One raw request a rule allows: a method ("*" for any) and the beginning of the resource.
struct st_RawGrant {
    std::string method;
    std::string resourcePrefix;
};

struct st_RawRights {
    bool all = false;
    std::vector<st_RawGrant> grants;

    bool allows(std::string_view method, std::string_view resource) const;
};

struct st_RightsRule {
    enum class eWho { certificate, address, any };

    std::string who; // as written, "cert:reception-db": the identity the audit log names
    eWho kind = eWho::any;
    std::string commonName;              // eWho::certificate
    std::vector<st_AddressRange> ranges; // eWho::address
    st_ExtensionSet monitor;
    st_ExtensionSet control;
    st_RawRights raw;
};

// What a session knows of its client.
struct st_ClientIdentity {
    std::optional<st_Address> address;
    std::string commonName; // of a verified client certificate; empty without one
};

struct st_RightsFile {
    std::vector<st_RightsRule> rules;
    std::vector<std::string> errors; // "line N: ...", in line order; any error rejects the file
};

// Reads the lines of a rights file (without line feeds).
st_RightsFile parseRights(const std::vector<std::string>& lines);

// The first rule of rules that matches client, or null.
const st_RightsRule* matchRule(const std::vector<st_RightsRule>& rules, const st_ClientIdentity& client);

// The audit log's message of one request: "Audit: client ADDRESS as IDENTITY, REQUEST: OUTCOME",
// the request in its loggable form.
std::string auditMessage(std::string_view identity, std::string_view clientAddress, std::string_view request,
                         std::string_view outcome);
// A raw request as the audit log names it: "RawCommand METHOD RESOURCE", without the resource's
// query, which may carry a secret.
std::string rawRequestText(std::string_view method, std::string_view resource);

} // namespace telvina
