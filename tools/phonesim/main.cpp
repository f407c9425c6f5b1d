// telvina-phonesim: a desk phone for tests and demonstrations. It serves the phone's HTTP control
// interface (on 127.0.0.1 unless told otherwise), reports call events to the action URLs it was configured with, and
// takes key presses and misbehaviour switches as commands on standard input.
#include "cSimFamily.h"
#include "cSimNotifier.h"
#include "cSimOutput.h"
#include "cSimPhone.h"
#include "cSimServer.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace telvina;

namespace {

// The defaults hold for whatever the command line leaves out. After a successful parseOptions user
// and password are both set or both unset, which main relies on when it reads the password.
struct st_Options {
    int port = 0;
    std::string listen = "127.0.0.1";
    std::string extension = "201";
    std::optional<std::string> user;
    std::optional<std::string> password;
    eSimAuth auth = eSimAuth::basic;
    std::vector<std::string> algorithms = {"SHA-256", "MD5"};
    eSimFamily family = eSimFamily::phonesim;
    std::optional<std::string> notify;
    bool help = false;
};

const char* usage =
    "usage: telvina-phonesim [--family F] [--listen ADDRESS] [--port N] [--extension EXT] [--notify URL]\n"
    "                        [--user U --password P [--auth basic|digest] [--algorithm MD5|SHA-256]]\n"
    "  --family F       the URLs and settings of this family of phones: phonesim (the default),\n"
    "                   snom, yealink, grandstream, fanvil\n"
    "  --notify URL     http://HOST:PORT: report there from the start, as a provisioned phone would\n"
    "  --listen ADDRESS an IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port N         port to listen on (0, the default, picks a free one)\n"
    "  --extension EXT  the phone's own party in its reports (default 201)\n"
    "  --user U --password P  require this login on every request\n"
    "  --auth basic|digest    the login's scheme (default basic; grandstream takes the password\n"
    "                   as the query's passcode)\n"
    "  --algorithm A    the one Digest algorithm offered (default: SHA-256 and MD5)\n"
    "  --help           this text\n"
    "commands on standard input: ring NUMBER, answer, hangup, hold, retrieve, transfer NUMBER,\n"
    "  dnd on|off, forward NUMBER|off,\n"
    "  status CODE, stall on|off, delay SECONDS, silent on|off, confirm-delay SECONDS, quit\n";

// strtol stops at the first character it cannot use, so "80x" fails because end is not at the
// terminator. Empty text needs its own test, as end is at the terminator there too. A number too
// large for long comes back as the limit and fails the range check. On failure port keeps its
// value.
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
        if (name == "--help") {
            // Handled before the check for a value, as it takes none. Parsing goes on, so a
            // mistake further along still fails the whole command line.
            options.help = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "telvina-phonesim: " << name << (name.starts_with("--") ? " needs a value\n" : ": unknown\n");
            return std::nullopt;
        }
        std::string value = argv[++i];
        // A port that does not parse, such as 70000, falls through the conditions below to the
        // final error.
        if (name == "--port" && parsePort(value, options.port)) continue;
        if (name == "--extension" && !value.empty()) {
            options.extension = value;
        } else if (name == "--user") {
            options.user = value;
        } else if (name == "--password") {
            options.password = value;
        } else if (name == "--family" && familyNamed(value)) {
            options.family = *familyNamed(value);
        } else if (name == "--notify" && value.starts_with("http://") && value.size() > 7) {
            options.notify = value;
        } else if (name == "--listen" && !value.empty()) {
            options.listen = value;
        } else if (name == "--auth" && (value == "basic" || value == "digest")) {
            options.auth = value == "basic" ? eSimAuth::basic : eSimAuth::digest;
        } else if (name == "--algorithm" && (value == "MD5" || value == "SHA-256")) {
            options.algorithms = {value};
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
    // Requested help goes to standard output with exit code 0. After a bad command line, whose
    // message is already printed, the usage goes to standard error with code 2.
    if (!options || options->help) {
        (options ? std::cout : std::cerr) << usage;
        return options ? 0 : 2;
    }
    // Writing to a connection the peer has closed would otherwise end the process; with the signal
    // ignored the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<st_Credentials> credentials;
    if (options->user) credentials = st_Credentials{*options->user, *options->password};

    // The order of these objects matters: later ones hold references to earlier ones, and
    // destruction runs backwards. The server goes first, so its threads have ended before the
    // phone, login and notifier disappear.
    cSimOutput output;
    cSimNotifier notifier(output);
    // A family that takes a passcode overrides whatever --auth asked for.
    cSimLogin login(credentials, takesPasscode(options->family) ? eSimAuth::passcode : options->auth,
                    options->algorithms);
    cSimPhone phone(options->extension, options->family, login, notifier);
    // Done before the server starts, so the first request already finds the action URLs in place.
    if (options->notify) phone.provision(*options->notify);
    cSimServer server(phone, output);
    int port = server.start(options->listen, options->port);
    if (port < 0) {
        std::cerr << "telvina-phonesim: cannot listen on " << options->listen << " port " << options->port << "\n";
        return 1;
    }
    // Printed once the socket is listening, so a process that reads this line can connect to the
    // port at once.
    output.line("listening " + std::to_string(port));
    // The loop ends at end of input as well as on a command for which the phone returns false;
    // that last command gets no "done".
    std::string line;
    // "done" tells a driving process that the line has taken effect, so it can go on without guessing.
    while (std::getline(std::cin, line) && phone.command(line)) output.line("done " + escapeLineBreaks(line));
    server.stop();
    return 0;
}
