// telvina-bench-reference PORT: the least a server must do for the benchmarks' STLI clients, as
// the reference beside the real server. One thread per connection, blocking sockets:
//   "STLI..."          answers the hello
//   "MonitorStart D"   adds the client to the subscribers and answers
//   "GET ..."          a phone notification: writes one fixed event line to every subscriber,
//                      answers "HTTP/1.1 200 Ok" and closes
// subscribersMutex guards the subscriber list, which every connection thread touches.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex subscribersMutex;
std::vector<int> subscribers;

const std::string eventLine = "Delivered 301 newCall 301 555 301 \"\"\r\n";

bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void fanOut() {
    std::lock_guard lock(subscribersMutex);
    for (const int fd : subscribers) sendAll(fd, eventLine);
}

void unsubscribe(int fd) {
    std::lock_guard lock(subscribersMutex);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), fd), subscribers.end());
}

void serve(int fd) {
    std::string buffer;
    char chunk[2048];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (buffer.rfind("GET ", 0) == 0) {
            if (buffer.find("\r\n\r\n") == std::string::npos) continue;
            fanOut();
            sendAll(fd, "HTTP/1.1 200 Ok\r\n");
            break;
        }
        for (std::size_t end; (end = buffer.find("\r\n")) != std::string::npos; buffer.erase(0, end + 2)) {
            const std::string line = buffer.substr(0, end);
            if (line.rfind("STLI", 0) == 0) {
                sendAll(fd, "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n");
            } else if (line.rfind("MonitorStart ", 0) == 0) {
                {
                    std::lock_guard lock(subscribersMutex);
                    subscribers.push_back(fd);
                }
                sendAll(fd, "error_ind SUCCESS MonitorStart\r\n");
            }
        }
    }
    unsubscribe(fd);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
        return 1;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) std::thread(serve, fd).detach();
    }
}
