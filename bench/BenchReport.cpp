/*
 * Turns samples and figures into the printed result table. printTable() first measures the widest
 * texts, then pads the cells to them and formats numbers and ratios with formatFigure();
 * percentile() condenses samples into one figure beforehand.
 */
#include "BenchReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace telvina {

namespace bench {

// Sorts its own copy, so the caller's order stays. With 40 samples, p 50 gives rank 20 and p 99
// gives 39.6, rounded up to 40, the largest. The clamp lifts rank 0, from p 0, to 1.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::string formatFigure(double value) {
    char text[64];
    if (std::fabs(value) >= 100 || value == 0)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (std::fabs(value) >= 1)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

void printTable(const std::vector<st_BenchRow>& rows) {
    // The widths start at the lengths of the two headings, so pad() never subtracts a longer text
    // from a smaller unsigned width.
    std::size_t nameWidth = 11, referenceWidth = 9;
    for (const st_BenchRow& row : rows) {
        nameWidth = std::max(nameWidth, row.name.size());
        referenceWidth = std::max(referenceWidth, row.reference.size());
    }
    auto pad = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
    std::cout << "| " << pad("measurement", nameWidth) << " | Telvina    | " << pad("reference", referenceWidth)
              << " | reference  | ratio  | note\n";
    std::cout << "|" << std::string(nameWidth + 2, '-') << "|------------|" << std::string(referenceWidth + 2, '-')
              << "|------------|--------|-----\n";
    for (const st_BenchRow& row : rows) {
        // A row without a reference has the value 0 and shows "-" instead of a division by zero.
        const std::string ratio = row.referenceValue != 0 ? formatFigure(row.project / row.referenceValue) : "-";
        char figures[96];
        std::snprintf(figures, sizeof figures, " | %-10s | ", formatFigure(row.project).c_str());
        std::cout << "| " << pad(row.name, nameWidth) << figures << pad(row.reference, referenceWidth) << " | ";
        std::snprintf(figures, sizeof figures, "%-10s | %-6s | ", formatFigure(row.referenceValue).c_str(),
                      ratio.c_str());
        std::cout << figures << row.note << "\n";
    }
}

} // namespace bench

} // namespace telvina
