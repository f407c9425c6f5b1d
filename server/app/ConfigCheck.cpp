/*
 * Gathers the problems of a configuration into one list and turns them into text. readOptions
 * fills the list, first through readConfig and then through appendAccessProblems; reportProblems
 * prints and logs it, while refusalMessage condenses it into one sentence. The list belongs to the
 * caller.
 */
#include "ConfigCheck.h"

#include "Log.h"
#include "cClientAdmission.h"

namespace telvina {

void appendAccessProblems(const Config& config, const std::vector<std::string>& lines,
                          std::vector<st_ConfigProblem>& problems) {
    // Collected apart from problems, so that the loop sets the line of these entries only and
    // leaves those already in the caller's list alone.
    std::vector<st_ConfigProblem> found;
    readAccessSettings(config, &found);
    readClientIdleTime(config, &found);
    readPlainStli(config, &found);
    for (st_ConfigProblem& problem : found) {
        problem.line = optionLine(lines, problem.option);
        problems.push_back(std::move(problem));
    }
}

Config readOptions(const std::string& directory, const std::vector<std::string>& lines,
                   std::vector<st_ConfigProblem>& problems, eLogFolder logFolder) {
    Config config = readConfig(directory, lines, problems, logFolder);
    appendAccessProblems(config, lines, problems);
    return config;
}

std::optional<std::vector<std::string>> readCommandConfig(const st_ConfigFile& file) {
    std::vector<std::string> lines;
    std::string reason;
    if (readConfigLines(file.path, lines, &reason)) return lines;
    const std::string message = unreadableConfigMessage(file.name, reason);
    // back() needs a message that is not empty; the line feed is added only where it is lacking.
    printMessage(message.back() == '\n' ? message : message + "\n");
    return std::nullopt;
}

void reportProblems(const std::vector<st_ConfigProblem>& problems, LogWriter& log, const std::string& logAddress) {
    for (const st_ConfigProblem& problem : problems) {
        printMessage(problemMessage(problem) + "\n");
        log.write("[WARNING] " + problemMessage(problem), logAddress);
    }
}

std::optional<std::string> refusalMessage(const std::vector<std::string>& droppedOptions,
                                          const std::vector<st_ConfigProblem>& problems) {
    std::string reasons;
    const auto add = [&reasons](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
    if (!droppedOptions.empty()) {
        std::string names;
        for (const std::string& name : droppedOptions) names += (names.empty() ? "" : ", ") + name;
        add(names + " not set");
    }
    // A mandatory option that is unset but not among droppedOptions does not stop the reload by
    // itself. With a and b dropped and one other problem p, the result is "Configuration not
    // applied: a, b not set; p."
    for (const st_ConfigProblem& problem : problems)
        if (!problem.unsetMandatory) add(locatedProblem(problem));
    if (reasons.empty()) return std::nullopt;
    return "Configuration not applied: " + reasons + ".";
}

} // namespace telvina
