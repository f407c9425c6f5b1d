// The problems of a configuration's options, read in one place for start-up, reloads and --check:
// what the parser finds (Config.h) and what the readers of the access options find, each on the
// line that sets its option, and how they are told.
//
// Plain functions on values; each run belongs to the one thread that reads the file (main at
// start-up, the watcher on reload).
#pragma once

#include "Config.h"
#include "LogWriter.h"

#include <optional>
#include <string>
#include <vector>

namespace telvina {

// Adds the problems of config's access options (serverAllowedClients, serverMaxClientsPerAddress,
// serverClientIdleMinutes, serverPlainStli), which their readers find, each on the line of lines
// that sets its option.
void appendAccessProblems(const Config& config, const std::vector<std::string>& lines,
                          std::vector<st_ConfigProblem>& problems);

// readConfig, then appendAccessProblems: the options of lines and every problem of them.
Config readOptions(const std::string& directory, const std::vector<std::string>& lines,
                   std::vector<st_ConfigProblem>& problems, eLogFolder logFolder = eLogFolder::make);

// The lines of file for a command that runs in place of the server (--check, --status); when the
// file cannot be read, says why on standard output, with a line feed, and gives nothing.
std::optional<std::vector<std::string>> readCommandConfig(const st_ConfigFile& file);

// Writes every problem on standard output and as a warning, with logAddress, to log.
void reportProblems(const std::vector<st_ConfigProblem>& problems, LogWriter& log, const std::string& logAddress);

// Why a reload must not apply its file: droppedOptions (mandatory options that the file no longer
// sets) and each problem of it other than an unset mandatory option, all in one message
// ("Configuration not applied: ..."). Nothing when the file may be applied.
std::optional<std::string> refusalMessage(const std::vector<std::string>& droppedOptions,
                                          const std::vector<st_ConfigProblem>& problems);

} // namespace telvina
