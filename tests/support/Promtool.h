// promtool (Debian package prometheus, installed by scripts/install-deps) as the judge of a
// metrics page in the Prometheus text format.
#pragma once

#include <string>

namespace telvina::test {

// True when promtool can be run.
bool havePromtool();

struct PromtoolVerdict {
    int status = -1;    // promtool's exit status: 0 when the page is sound
    std::string output; // what it said
};

// `promtool check metrics` with page on its standard input.
PromtoolVerdict promtoolCheckMetrics(const std::string& page);

// The message of a test that cannot run without promtool.
inline const char* const promtoolMissing =
    "promtool not found: install the Debian package prometheus (scripts/install-deps does)";

} // namespace telvina::test
