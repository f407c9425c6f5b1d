/*
 * Prepares the folder of the server under soak, runs the server there and reads its figures from
 * /proc. The configuration text is built anew from the object's state at each write: addQuietPhone
 * and writeFiles supply the phone lines, start launches the program, and touchConfiguration later
 * writes the text again with a higher reload number. The free functions open loopback sockets from
 * a chosen address and tell how the server treated a connection.
 */
#include "cSoakServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telvina {

namespace {

void writeText(const std::string& path, const std::string& text) {
    // In the same folder and so on the same file system, which lets rename replace the old file in
    // one step. The inner block closes the stream, and so flushes it, before the rename.
    const std::string partial = path + ".new";
    { std::ofstream(partial, std::ios::binary | std::ios::trunc) << text; }
    std::rename(partial.c_str(), path.c_str()); // the watcher never reads half a file
}

// A definition for the desk-phone simulator on port: every action reports back to this server.
std::string definition(int port) {
    // The words with a dollar sign go into the file as they stand; only the action is filled in
    // here, so the entry for onHangUp carries action=onHangUp.
    std::string urls;
    for (const char* action : {"onIncomingCall", "onCalling", "onAnswerCall", "onHangUp"}) {
        if (!urls.empty()) urls += ",\n";
        urls += std::string("      \"") + action + "\": \"http://$serverUrl/?extension=$number&action=" + action +
                "&local=$local&remote=$remote\"";
    }
    auto request = [](const char* resource) {
        return std::string(R"({"method": "GET", "resource": ")") + resource + R"(", "response_timeout": 5})";
    };
    return "{\n  \"port\": \"" + std::to_string(port) +
           "\", \"protocol\": \"HTTP\",\n  \"makeCall\": " + request("/api/dial?number=$destinationNumber") +
           ",\n  \"answerCall\": " + request("/api/answer") + ",\n  \"clearConnection\": " + request("/api/hangup") +
           ",\n  \"monitorAutoConfiguration\": {\"actionUrls\": {\"method\": \"POST\", \"resource\": \"/api/config\",\n"
           "    \"content_type\": \"application/x-www-form-urlencoded\", \"body\": {\n" +
           urls + "}}}\n}\n";
}

// Counts the entries of a folder without "." and "..". The result is -1 when the folder cannot be
// opened, as with /proc/<pid>/fd once the process is gone.
long countEntries(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count;
}

// The number after "key:" in /proc/<pid>/status.
long statusField(const std::string& statusPath, const std::string& key) {
    // The colon is part of the comparison, so a longer key with the same beginning does not match.
    // For "VmRSS:   1234 kB" stol skips the blanks, stops at the unit and gives 1234.
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

} // namespace

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells which.
// The socket closes before the return, so the port is not held for the caller.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The bind decides which client address the server sees; Linux accepts any 127.x.x.x address for
// it. When blocking is false, connect normally reports EINPROGRESS and the descriptor is returned
// while the connection is still being made, so a later failure shows on the socket and not here.
int connectFrom(const char* from, int port, bool blocking, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    // Has to come before connect, because the TCP window scale is settled in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, from, &source.sin_addr);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Does not wait. A byte that has arrived is taken off the stream and gives false, so after a peer
// sends three bytes and closes, the fourth call is the first to return true. A reset connection
// counts as closed too.
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

void st_OutsiderTally::count(eOutsiderOutcome outcome) {
    switch (outcome) {
        case eOutsiderOutcome::refused:
            ++refused;
            break;
        case eOutsiderOutcome::admitted:
            ++admitted;
            break;
        case eOutsiderOutcome::unanswered:
            ++unanswered;
            break;
    }
}

eOutsiderOutcome sendAsOutsider(const char* from, int port, const std::string& text) {
    const int fd = connectFrom(from, port, true);
    if (fd < 0) return eOutsiderOutcome::refused; // not even connected
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    // Stays refused when poll reports the socket ready but recv yields no byte, which means the
    // server closed or reset the connection.
    eOutsiderOutcome outcome = eOutsiderOutcome::refused;
    if (::poll(&entry, 1, 5000) != 1)
        outcome = eOutsiderOutcome::unanswered;
    else if (::recv(fd, &byte, 1, 0) > 0)
        outcome = eOutsiderOutcome::admitted;
    ::close(fd);
    return outcome;
}

// The TLS and provider ports are chosen once, so that every configuration written later names the
// same ones. File names are appended to folder directly, so it must end with a slash. The
// descriptor limit must be set before the process starts, because the child applies it to itself
// before it executes the server.
cSoakServer::cSoakServer(std::string program, std::string folder, int port, long descriptorLimit)
    : binary(std::move(program)),
      dir(std::move(folder)),
      listenPort(port),
      tlsListenPort(freeLoopbackPort()),
      providerListenPort(freeLoopbackPort()) {
    process.setDescriptorLimit(descriptorLimit);
}

void cSoakServer::addQuietPhone(const std::string& extension, const std::string& address) {
    const std::string name = "phone" + extension + ".json";
    writeText(dir + name, "{\"port\": \"9\", \"protocol\": \"HTTP\"}\n");
    // Kept in memory until the configuration is next written. writeFiles clears phoneLines but not
    // this list, so a second call for the same phone would add a second line.
    quietPhoneLines.push_back("phone " + extension + "@" + address + " " + name);
}

void cSoakServer::writeFiles(const std::vector<int>& phonePorts, const std::vector<std::string>& extensions) {
    phoneLines.clear();
    for (size_t i = 0; i < phonePorts.size(); ++i) {
        const std::string name = "phone" + extensions[i] + ".json";
        writeText(dir + name, definition(phonePorts[i]));
        phoneLines.push_back("phone " + extensions[i] + "@127.0.0.1 " + name);
    }
    writeText(dir + "TelvinaServer.txt", configuration());
}

void cSoakServer::touchConfiguration() {
    // The number stands in the first line of the text, so the file's content changes while its
    // settings stay the same.
    ++reloadCount;
    writeText(dir + "TelvinaServer.txt", configuration());
}

std::string cSoakServer::configuration() const {
    std::ostringstream text;
    text << "# soak run, reload " << reloadCount << "\n"
         << "providerId=custom\nproviderHostname=127.0.0.1\nproviderPort=" << providerListenPort
         << "\nproviderProtocol=HTTP\nproviderUsername=soak\nproviderPassword=soak\n"
         << "providerPingString={\"method\":\"GET\",\"resource\":\"/ping\"}\n"
         // Every client and phone of the run comes from 127.0.0.1; 127.0.0.2 is the outsider.
         // A phone's address (127.0.0.4) may report, nothing more.
         << "serverMaxClientsPerAddress=1000000\nserverAllowedClients=127.0.0.1\n"
         // Small, so that the soak's modest memory floods pass it.
         << "serverMemoryBudgetMB=" << memoryBudgetMB << "\n"
         << "serverTlsPort=" << tlsListenPort << "\nserverTlsCertificateFile=" << dir
         << "server.pem\nserverTlsKeyFile=" << dir << "server.key\nserverTlsClientCAFile=" << dir << "ca.pem\n"
         << "serverIpAddress=127.0.0.1\nserverPort=" << listenPort << "\n";
    for (const std::string& line : phoneLines) text << line << "\n";
    for (const std::string& line : quietPhoneLines) text << line << "\n";
    return text.str();
}

bool cSoakServer::start(std::chrono::seconds wait) {
    // The server is run through a link in its own folder while the binary stays where it is. An
    // old link has to go first, because symlink fails on an existing name. A relative binary path
    // would be resolved from this folder.
    const std::string link = dir + "TelvinaServer";
    ::unlink(link.c_str());
    if (::symlink(binary.c_str(), link.c_str()) != 0) return false;
    if (!process.start({link}, dir, dir + "server-output.txt", false)) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // running also notices a server that has exited, so a failed start ends the wait before the
    // deadline. When the time runs out instead, the process is left to stop or to the destructor
    // of process.
    while (std::chrono::steady_clock::now() < deadline && process.running()) {
        int fd = connectLoopback(listenPort);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

st_ServerFigures cSoakServer::figures() const {
    // After a stop the process id is -1, so the paths below do not exist and the three figures
    // come out as -1.
    const std::string proc = "/proc/" + std::to_string(process.processId());
    st_ServerFigures now;
    now.threads = statusField(proc + "/status", "Threads");
    now.residentKiB = statusField(proc + "/status", "VmRSS");
    now.descriptors = countEntries(proc + "/fd");
    return now;
}

// Reads the whole output file from its beginning. The process opens that file for appending, so
// lines from an earlier start in the same folder count as well.
size_t cSoakServer::sanitizerReports() const {
    std::ifstream output(dir + "server-output.txt");
    size_t reports = 0;
    for (std::string line; std::getline(output, line);)
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) ++reports;
    return reports;
}

} // namespace telvina
