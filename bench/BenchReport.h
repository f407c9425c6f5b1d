// The table the benchmarks print: one row per measurement, the project's figure beside the
// reference's from the same run, and their ratio (project / reference).
#pragma once

#include <string>
#include <vector>

namespace telvina {

namespace bench {

struct st_BenchRow {
    std::string name;      // what was measured, with its unit
    double project = 0;    // the project's figure
    std::string reference; // what the reference is
    double referenceValue = 0;
    std::string note; // how to read the ratio, or what went wrong
};

// The p-th percentile (0..100) of the samples (nearest rank); 0 without samples.
double percentile(std::vector<double> samples, double p);
void printTable(const std::vector<st_BenchRow>& rows);
// A figure with three significant digits at least, e.g. 12345, 12.3, 0.0123.
std::string formatFigure(double value);

} // namespace bench

} // namespace telvina
