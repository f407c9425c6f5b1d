// telvina-phonesim: a desk phone for tests and demonstrations. It serves the phone's HTTP control
// interface on 127.0.0.1 or another IPv4 address, reports call events to the action URLs it was configured with, and
// takes key presses and misbehaviour switches as commands on standard input.
#include "cSimNotifier.h"
#include "cSimOutput.h"
#include "cSimPhone.h"
#include "cSimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct st_Options {
    std::string listen = "127.0.0.1";
    in_addr listenAddress{htonl(INADDR_LOOPBACK)};
    int port = 0;
    std::string extension = "201";
    std::optional<std::string> user;
    std::optional<std::string> password;
};

const char* usage =
    "usage: telvina-phonesim [--listen ADDRESS] [--port N] [--extension EXT] [--user U --password P]\n"
    "  --listen ADDRESS IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N         port to listen on (0, the default, picks a free one)\n"
    "  --extension EXT  the phone's own party in its reports (default 201)\n"
    "  --user U --password P  require HTTP Basic authorisation on every request\n"
    "commands on standard input: ring NUMBER, answer, hangup, hold, retrieve, transfer NUMBER,\n"
    "  status CODE, stall on|off, delay SECONDS, silent on|off, confirm-delay SECONDS, quit\n";

bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// Options from the command line; nothing (after a message on standard error) when they are wrong.
std::optional<st_Options> parseOptions(int argc, char** argv) {
    st_Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "telvina-phonesim: " << name << (name.starts_with("--") ? " needs a value\n" : ": unknown\n");
            return std::nullopt;
        }
        std::string value = argv[++i];
        if (name == "--port" && parsePort(value, options.port)) continue;
        if (name == "--listen" && inet_pton(AF_INET, value.c_str(), &options.listenAddress) == 1) {
            options.listen = value;
            continue;
        }
        if (name == "--extension" && !value.empty()) {
            options.extension = value;
        } else if (name == "--user") {
            options.user = value;
        } else if (name == "--password") {
            options.password = value;
        } else {
            std::cerr << "telvina-phonesim: bad option or value: " << name << " " << value << "\n";
            return std::nullopt;
        }
    }
    if (options.user.has_value() != options.password.has_value()) {
        std::cerr << "telvina-phonesim: --user and --password go together\n";
        return std::nullopt;
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<st_Credentials> credentials;
    if (options->user) credentials = st_Credentials{*options->user, *options->password};

    cSimOutput output;
    cSimNotifier notifier(output);
    cSimPhone phone(options->extension, credentials, notifier);
    cSimServer server(phone, output);
    int port = server.start(options->listenAddress, options->port);
    if (port < 0) {
        std::cerr << "telvina-phonesim: cannot listen on " << options->listen << ":" << options->port << "\n";
        return 1;
    }
    output.line("listening " + std::to_string(port));
    std::string line;
    // "done" tells a driving process that the line has taken effect, so it can go on without guessing.
    while (std::getline(std::cin, line) && phone.command(line)) output.line("done " + escapeLineBreaks(line));
    server.stop();
    return 0;
}
