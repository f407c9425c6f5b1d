#include "PhoneSim.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telvina::test {

namespace {

std::vector<std::string> commandLine(const std::vector<std::string>& options,
                                     const std::vector<std::string>& launcher) {
    std::vector<std::string> arguments = launcher;
    arguments.push_back(TELVINA_PHONESIM_BINARY);
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

} // namespace

std::string simulatorDefinition(int simulatorPort, int makeCallTimeout) {
    std::ifstream in(TELVINA_SOURCE_DIR "/examples/phonesim.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string definition = text.str();
    const auto replace = [&](const std::string& what, const std::string& with) {
        const size_t at = definition.find(what);
        if (at != std::string::npos) definition.replace(at, what.size(), with);
    };
    replace("\"8201\"", "\"" + std::to_string(simulatorPort) + "\"");
    replace("\"response_timeout\": 2", "\"response_timeout\": " + std::to_string(makeCallTimeout));
    return definition;
}

PhoneSim::PhoneSim(const std::vector<std::string>& options, const std::vector<std::string>& launcher)
    : process(
          commandLine(options, launcher), [this](const std::string& line) { take(line); }, [this] { ended(); }) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [this] { return !output.empty() || outputEnded; });
    if (output.empty() || output[0].rfind("listening ", 0) != 0) throw std::runtime_error("simulator did not start");
    listenPort = std::stoi(output[0].substr(10));
}

void PhoneSim::command(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t done = countLocked("done ");
    lock.unlock();
    process.writeLine(line);
    lock.lock();
    if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return outputEnded || countLocked("done ") > done; }))
        throw std::runtime_error("simulator did not carry out: " + line);
}

void PhoneSim::take(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    output.push_back(line);
    arrived.notify_all();
}

void PhoneSim::ended() {
    std::lock_guard<std::mutex> lock(mutex);
    outputEnded = true;
    arrived.notify_all();
}

bool PhoneSim::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    return waitForLineWhere([&](const std::string& candidate) { return candidate == line; }, wait);
}

bool PhoneSim::waitForLineWhere(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, wait,
                            [&] { return std::find_if(output.begin(), output.end(), wanted) != output.end(); });
}

std::vector<std::string> PhoneSim::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

size_t PhoneSim::countStartingWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex);
    return countLocked(prefix);
}

size_t PhoneSim::countLocked(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(output.begin(), output.end(),
                                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

std::string exampleDefinition(const std::string& phonePort, int timeoutSeconds) {
    std::ifstream in(TELVINA_SOURCE_DIR "/examples/phonesim.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string definition = text.str();
    const std::size_t at = definition.find("\"8201\"");
    if (at == std::string::npos) return "";
    definition.replace(at, 6, "\"" + phonePort + "\"");
    // Every time limit, whatever the example gives, becomes the one wanted.
    const std::string key = "\"response_timeout\": ";
    for (std::size_t found = definition.find(key); found != std::string::npos;
         found = definition.find(key, found + 1)) {
        const std::size_t digits = found + key.size();
        definition.replace(digits, definition.find_first_not_of("0123456789", digits) - digits,
                           std::to_string(timeoutSeconds));
    }
    return definition;
}

} // namespace telvina::test
