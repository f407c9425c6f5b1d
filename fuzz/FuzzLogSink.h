// A log path for the fuzz targets whose lines are made in full and go to /dev/null: a folder of
// this process's own in which the day's file name is a link to /dev/null. Every line is formatted
// and written as the server writes it, at the cost of one write to /dev/null, instead of a write
// to a disk file that grows with every input, or a failing open per line.
//
// One per process, used on the fuzzing thread only.
#pragma once

#include "FuzzSupport.h"
#include "Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace telvina::fuzz {

class cFuzzLogSink {
public:
    cFuzzLogSink() {
        std::string pattern = (std::filesystem::temp_directory_path() / "telvina-fuzz-log.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fuzzFail("no folder for the fuzz log");
        folder = pattern;
        logPath = folder + "/fuzz.log";
        keepLinked();
    }
    ~cFuzzLogSink() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    cFuzzLogSink(const cFuzzLogSink&) = delete;
    cFuzzLogSink& operator=(const cFuzzLogSink&) = delete;

    const std::string& path() const { return logPath; }

    // Links the file name of the day (which changes at midnight) to /dev/null; cheap between
    // the checks, which run once a minute.
    void keepLinked() {
        const auto now = std::chrono::system_clock::now();
        if (now < nextCheck) return;
        nextCheck = now + std::chrono::minutes(1);
        for (const auto when : {now, now + std::chrono::minutes(2)}) {
            const std::string name = logFileNameFor(logPath, when);
            std::error_code ignored;
            if (!std::filesystem::is_symlink(name, ignored))
                std::filesystem::create_symlink("/dev/null", name, ignored);
        }
    }

private:
    std::string folder;
    std::string logPath;
    std::chrono::system_clock::time_point nextCheck{};
};

// The process's sink, linked for the present day; call it once per input.
inline const std::string& fuzzLogPath() {
    static cFuzzLogSink sink;
    sink.keepLinked();
    return sink.path();
}

// provider logs to the process's sink from now on.
inline void logToSink(cProvider& provider) { provider.logWriter()->setPath(fuzzLogPath()); }

// A provider of the fuzz world (cFuzzProvider) that logs to the process's sink.
inline std::shared_ptr<cProvider> newSinkLoggingProvider() {
    auto provider = std::make_shared<cFuzzProvider>();
    logToSink(*provider);
    return provider;
}

} // namespace telvina::fuzz
