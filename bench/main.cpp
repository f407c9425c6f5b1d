// telvina-bench: runs the benchmarks and prints one table.
//   telvina-bench [--only intake|fanout|callcontrol|dispatch|scale|flood|history]... [--seconds S]
//                 [--scale-descriptors N] [--nginx PATH]
// Without --nginx the intake reference is looked for as nginx on the PATH and in /usr/sbin.
#include "BenchNet.h"
#include "Benchmarks.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

using namespace telvina;

namespace {

using Runner = std::vector<bench::st_BenchRow> (*)(const bench::st_BenchOptions&);

// A vector rather than a map, so the benchmarks run and print in this order, whatever the order of
// the --only options.
const std::vector<std::pair<std::string, Runner>> kBenchmarks = {
    {"intake", bench::runIntake},     {"fanout", bench::runFanout}, {"callcontrol", bench::runCallControl},
    {"dispatch", bench::runDispatch}, {"scale", bench::runScale},   {"flood", bench::runFlood},
    {"history", bench::runHistory},
};

// Returns the first match in folder order, or an empty string, on which runIntake skips the
// reference measurement.
std::string findNginx() {
    for (const char* folder : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) {
        const std::string path = std::string(folder) + "/nginx";
        if (std::filesystem::exists(path)) return path;
    }
    return "";
}

// Returns the exit status, so that main can leave with it directly.
int usage() {
    std::cerr << "usage: telvina-bench [--only NAME]... [--seconds S] [--scale-descriptors N] [--nginx PATH]\n"
                 "names: intake fanout callcontrol dispatch scale history\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the whole benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    bench::st_BenchOptions options;
    // Set before the options are read, so that --nginx replaces it.
    options.nginx = findNginx();
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so a last argument standing alone is a usage error.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--only")
            only.insert(value);
        else if (option == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (option == "--scale-descriptors")
            options.scaleDescriptors = std::atol(value.c_str());
        else if (option == "--nginx")
            options.nginx = value;
        else
            return usage();
    }
    // Also catches values that are no numbers, since atof and atol return 0 for them.
    if (options.seconds <= 0 || options.scaleDescriptors <= 0) return usage();
    const long limit = bench::raiseDescriptorLimit();
    // Only a warning: the other benchmarks can still run with fewer descriptors.
    if (limit < options.scaleDescriptors + 2000)
        std::cerr << "descriptor limit " << limit << " is below what the scale benchmark needs\n";
    std::vector<bench::st_BenchRow> rows;
    for (const auto& [name, run] : kBenchmarks) {
        // An empty set means that no --only was given, and everything runs.
        if (!only.empty() && !only.contains(name)) continue;
        std::cerr << "running " << name << "...\n";
        for (bench::st_BenchRow& row : run(options)) rows.push_back(std::move(row));
    }
    // Printed once all have run; progress goes to stderr, so stdout can be redirected on its own.
    bench::printTable(rows);
    return 0;
}
