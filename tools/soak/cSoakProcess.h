// A child process of the soak run with its standard input and output on pipes.
//
// Threads: one thread writes commands (writeLine), one reads the output (readLine); start, stop
// and the destructor belong to the thread that owns the object.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace telvina {

class cSoakProcess {
public:
    cSoakProcess() = default;
    ~cSoakProcess(); // stops the process; no thread may read its output any more
    cSoakProcess(const cSoakProcess&) = delete;
    cSoakProcess& operator=(const cSoakProcess&) = delete;

    // Runs program with arguments (argv[0] included) in folder; standard error goes to errorFile.
    // With pipes false, standard input is /dev/null and standard output goes to errorFile too.
    bool start(const std::vector<std::string>& arguments, const std::string& folder, const std::string& errorFile,
               bool pipes);
    // Kills the process (SIGTERM, then SIGKILL after a second) and reaps it; its output can still
    // be read to the end (the reader then sees the end of the stream).
    void stop();
    bool running();

    // One line of standard output without its line feed; nothing at its end.
    std::optional<std::string> readLine();
    bool writeLine(const std::string& line);

    pid_t processId() const { return pid; }
    // The child's soft and hard limit of open descriptors from the next start on; 0 leaves the
    // soak run's own limit.
    void setDescriptorLimit(long limit) { descriptorLimit = limit; }

private:
    pid_t pid = -1;
    long descriptorLimit = 0;
    int input = -1;  // write end of the child's standard input
    int output = -1; // read end of the child's standard output
    std::string pending;
};

} // namespace telvina
