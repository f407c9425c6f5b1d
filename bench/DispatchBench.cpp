// Plug-in dispatch: received chunks through the chunk dispatcher, with 0 and 100 raw patterns,
// against splitting the same chunks into lines alone and against ICU matching the same lines
// against the same patterns alone (each pattern compiled once).
#include "BenchNet.h"
#include "Benchmarks.h"
#include "FMScript.h"
#include "STEvents.h"
#include "STRawEvents.h"

#include <unicode/regex.h>

#include <memory>

namespace telvina {

namespace bench {

namespace {

constexpr std::size_t kChunk = 2048; // the most one socket read hands the dispatcher

// The lines a busy server sends: call events of 100 extensions and replies.
std::vector<std::string> serverLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        const std::string device = std::to_string(200 + i % 100);
        switch (i % 5) {
            case 0:
                lines.push_back("Delivered " + device + " newCall " + device + " 555" + std::to_string(i % 1000) + " " +
                                device + " \"\"");
                break;
            case 1:
                lines.push_back("Established " + device + " newCall " + device + " 555 " + device + " \"\"");
                break;
            case 2:
                lines.push_back("ConnectionCleared " + device + " normalClearing " + device + " {}");
                break;
            case 3:
                lines.push_back("Held " + device + " " + device);
                break;
            default:
                lines.push_back("error_ind SUCCESS MakeCall");
                break;
        }
    }
    return lines;
}

// The stream as the socket hands it over: whole CR LF lines cut into chunks anywhere.
std::vector<std::string> chunksOf(const std::vector<std::string>& lines) {
    std::string stream;
    for (const std::string& line : lines) stream += line + "\r\n";
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) chunks.push_back(stream.substr(at, kChunk));
    return chunks;
}

// Patterns that a database might set, for devices and events that this stream does not carry, so
// that every line is tried against each of them and no script is queued.
std::vector<std::string> patterns() {
    std::vector<std::string> list;
    for (int i = 0; i < 100; ++i) {
        const std::string device = std::to_string(900 + i);
        list.push_back(i % 2 ? "Delivered " + device + " newCall .*" : "(Transferred|Retrieved) " + device + " .*");
    }
    return list;
}

// Runs pass over and over for about a second; lines handled per second.
template <typename Pass>
double linesPerSecond(std::size_t linesPerPass, Pass pass) {
    const auto start = Clock::now();
    std::size_t lines = 0;
    do {
        pass();
        lines += linesPerPass;
    } while (secondsSince(start) < 1.0);
    return static_cast<double>(lines) / secondsSince(start);
}

double dispatcher(const std::vector<std::string>& chunks, std::size_t lineCount) {
    STPhone phone;
    STEventDispatch dispatch(phone);
    return linesPerSecond(lineCount, [&] {
        for (const std::string& chunk : chunks)
            NewMessagesReader(chunk.data(), static_cast<int>(chunk.size()), &dispatch);
    });
}

double splitting(const std::vector<std::string>& chunks, std::size_t lineCount) {
    std::size_t found = 0;
    const double rate = linesPerSecond(lineCount, [&] {
        std::string pending;
        for (const std::string& chunk : chunks) {
            pending += chunk;
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find("\r\n", start)) != std::string::npos; start = end + 2) ++found;
            pending.erase(0, start);
        }
    });
    return found ? rate : 0;
}

double icuAlone(const std::vector<std::string>& lines, const std::vector<std::string>& list) {
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    for (const std::string& pattern : list) {
        UErrorCode status = U_ZERO_ERROR;
        matchers.emplace_back(new icu::RegexMatcher(icu::UnicodeString::fromUTF8(pattern), 0, status));
    }
    std::size_t matched = 0;
    const double rate = linesPerSecond(lines.size(), [&] {
        for (const std::string& line : lines) {
            const icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
            for (auto& matcher : matchers) {
                UErrorCode status = U_ZERO_ERROR;
                matcher->reset(text);
                matched += matcher->matches(status);
            }
        }
    });
    return matched == 0 ? rate : 0;
}

} // namespace

std::vector<st_BenchRow> runDispatch(const st_BenchOptions&) {
    const std::vector<std::string> lines = serverLines();
    const std::vector<std::string> chunks = chunksOf(lines);
    const std::vector<std::string> list = patterns();
    STRawEvents& table = STRawEvents::pluginRawEvents();
    table.removeAllScripts();
    const double bare = dispatcher(chunks, lines.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        fmx::Text name, file;
        name.Assign(("Raw " + std::to_string(i)).c_str(), fmx::kEncodingUTF8);
        file.Assign("Calls", fmx::kEncodingUTF8);
        FMScript script(name, file);
        table.setScriptForPattern(script, list[i]);
    }
    const double patterned = dispatcher(chunks, lines.size());
    table.removeAllScripts();
    return {
        {"dispatch, 0 raw patterns [lines/s]", bare, "splitting into lines alone", splitting(chunks, lines.size()), ""},
        {"dispatch, 100 raw patterns [lines/s]", patterned, "ICU matching alone, 100 patterns", icuAlone(lines, list),
         "no pattern matches, so every line meets all 100"},
    };
}

} // namespace bench

} // namespace telvina
