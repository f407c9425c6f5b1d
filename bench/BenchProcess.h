// The programs a benchmark runs beside itself: the real server in a temporary server folder, the
// desk-phone simulator, the reference programs. Each is a child process that ends with its object
// (and with the benchmark, should that die). One thread owns an object at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace telvina {

namespace bench {

// A temporary folder, removed with its contents at the end.
class cTempFolder {
public:
    cTempFolder();
    ~cTempFolder();
    cTempFolder(const cTempFolder&) = delete;
    cTempFolder& operator=(const cTempFolder&) = delete;
    const std::string& path() const { return folder; } // ends with '/'
    void write(const std::string& name, const std::string& text) const;

private:
    std::string folder;
};

class cChild {
public:
    // Starts argv[0] with argv in the folder, standard output and error into outputPath; with
    // descriptorLimit > 0 the child gets that many descriptors; with input, a pipe feeds its
    // standard input (see writeLine); with processors > 0 it runs on the first that many processors.
    cChild(const std::vector<std::string>& argv, const std::string& folder, const std::string& outputPath,
           long descriptorLimit = 0, bool input = false, int processors = 0);
    ~cChild(); // SIGTERM, then SIGKILL after a second
    cChild(const cChild&) = delete;
    cChild& operator=(const cChild&) = delete;

    pid_t pid() const { return child; }
    bool running();
    void writeLine(const std::string& line);
    // Resident memory in kilobytes (VmRSS), -1 when the process is gone.
    long residentKb() const;
    // Threads of the process, -1 when gone.
    long threads() const;
    // How it ended, e.g. "exit 1" or "signal 11"; empty while running.
    std::string ending();

private:
    pid_t child = -1;
    int inputFd = -1;
    int status = -1;
};

// The real server, on a free port, with the configuration lines and the phone definition files.
class cBenchServer {
public:
    cBenchServer(const std::string& phoneLines, const std::map<std::string, std::string>& definitions,
                 long descriptorLimit = 0, int processors = 0);
    int port() const { return serverPort; }
    bool started() const { return listening; }
    cChild& process() { return *program; }
    std::string output() const;

private:
    cTempFolder folder;
    int serverPort = 0;
    bool listening = false;
    std::unique_ptr<cChild> program;
};

// The desk-phone simulator as extension 201 on a free port, confirming at once.
class cBenchPhone {
public:
    cBenchPhone();
    int port() const { return phonePort; }
    void command(const std::string& line) { program->writeLine(line); }

private:
    cTempFolder folder;
    int phonePort = 0;
    std::unique_ptr<cChild> program;
};

// A phone definition for the simulator on port: with actionUrls, monitoring sets its action URLs
// to this server; without, monitoring sends it nothing.
std::string phoneDefinition(int port, bool actionUrls);

// Text of a file, empty when it cannot be read.
std::string readText(const std::string& path);

} // namespace bench

} // namespace telvina
