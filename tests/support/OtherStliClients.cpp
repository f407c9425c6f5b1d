#include "OtherStliClients.h"

namespace telvina::test {

namespace {

std::string withoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

} // namespace

bool ObjcStyleClient::takesDeviceInformation(const std::string& line) {
    const std::string event = line.substr(0, line.find(' '));
    return event == "Delivered" || event == "ConnectionCleared" || event == "Initiated" || event == "Originated";
}

std::optional<std::string> ObjcStyleClient::nextLine(std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> line = client.readLine(leftUntil(deadline));
    if (line) lines.push_back(withoutLineEnd(*line));
    return line ? std::optional<std::string>(lines.back()) : std::nullopt;
}

ObjcStyleClient::st_Exchange ObjcStyleClient::command(const std::string& line, std::chrono::milliseconds wait) {
    st_Exchange exchange;
    if (!client.send(line + "\r\n")) return exchange;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::optional<std::string> read = nextLine(deadline)) {
        if (read->rfind("error_ind ", 0) == 0) {
            exchange.reply = *read;
            break;
        }
        st_Event event{*read, std::nullopt};
        if (takesDeviceInformation(*read)) event.deviceInformation = nextLine(deadline);
        exchange.events.push_back(std::move(event));
    }
    return exchange;
}

std::optional<std::string> PhpStyleClient::request(const std::string& line, std::chrono::milliseconds wait) {
    if (!client.send(line + "\n")) return std::nullopt;
    return readLine(wait);
}

std::optional<std::string> PhpStyleClient::readLine(std::chrono::milliseconds wait) {
    std::string line;
    if (!rest.empty()) {
        line.swap(rest);
    } else if (std::optional<std::string> read = client.readLine(wait)) {
        line = *read;
    } else {
        return std::nullopt;
    }
    if (line.size() > maxLine) {
        rest = line.substr(maxLine);
        line.resize(maxLine);
    }
    line.erase(line.find_last_not_of(" \t\r\n\v\f") + 1); // npos + 1 == 0: nothing but blanks
    return line;
}

} // namespace telvina::test
