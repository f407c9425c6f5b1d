// The rights file of serverClientRights and the checks of requests against it. The input is the
// file; each rule found is asked about a few identities, extensions and raw requests.
#include "FuzzSupport.h"

#include "ClientRights.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace telvina;

namespace {

using telvina::fuzz::fuzzCheck;

// An error names the line it was found on, one of the file's.
void checkErrors(const st_RightsFile& file, std::size_t lineCount) {
    for (const std::string& error : file.errors) {
        fuzzCheck(error.rfind("line ", 0) == 0, "an error that names no line");
        const std::size_t number = std::strtoull(error.c_str() + 5, nullptr, 10);
        fuzzCheck(number >= 1 && number <= lineCount, "an error names a line the file does not have");
    }
}

// A rule matches the identity it was written for, and every request is decided without a fault.
void checkRule(const st_RightsFile& file, const st_RightsRule& rule) {
    st_ClientIdentity client;
    if (rule.kind == st_RightsRule::eWho::certificate) client.commonName = rule.commonName;
    if (rule.kind == st_RightsRule::eWho::address && !rule.ranges.empty()) client.address = rule.ranges.front().base;
    fuzzCheck(matchRule(file.rules, client) != nullptr, "a rule does not match the client it names");
    for (const char* extension : {"201", "", "0", "99999999999999999999", "2-3", "*"}) {
        (void)rule.monitor.contains(extension);
        (void)rule.control.contains(extension);
    }
    fuzzCheck(!rule.monitor.all || rule.monitor.contains("201"), "monitor=* leaves an extension out");
    for (const char* resource : {"/restapi/v1.0/account/~/extension", "", "/"}) (void)rule.raw.allows("GET", resource);
    // No granted prefix can be left through a dot segment, written plainly or encoded.
    for (const char* escape : {"/a/../b", "/a/%2e%2e/b", "/a/./b", "/a%2fb"})
        fuzzCheck(rule.raw.all || !rule.raw.allows("GET", escape), "a dot segment passes a raw prefix");
    fuzzCheck(rawRequestText("GET", "/x?token=secret").find("secret") == std::string::npos,
              "a raw request's query reaches the audit line");
}

// The bad lines and the rules' checks cost per rule; beyond these the input only grows slower.
constexpr std::size_t checkedRules = 32;

} // namespace

TELVINA_FUZZ_TARGET(rights_file) {
    const std::vector<std::string_view> pieces = telvina::fuzz::inputLines(data, size);
    const std::vector<std::string> lines(pieces.begin(), pieces.end());
    const st_RightsFile file = parseRights(lines);
    checkErrors(file, lines.size());
    for (std::size_t i = 0; i < file.rules.size() && i < checkedRules; ++i) checkRule(file, file.rules[i]);
}
