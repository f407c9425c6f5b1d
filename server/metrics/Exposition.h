// Writing one page of the Prometheus text exposition format (version 0.0.4), and reading one back.
// A cExposition belongs to the thread that renders one page.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvina {

class cMetrics;

class cExposition {
public:
    // The page of metrics as it stands now.
    static std::string render(const cMetrics& metrics);

    // A label value as it stands between the double quotes: backslash, double quote and line
    // feed escaped.
    static std::string escapeLabelValue(std::string_view value);
    // label="value" with the value escaped.
    static std::string label(std::string_view name, std::string_view value);
    // A gauge family that another part of the server keeps: its HELP and TYPE lines and one sample
    // for each (labels, value), labels as label() writes them, joined by commas.
    static std::string gaugeFamily(std::string_view name, std::string_view help,
                                   const std::vector<std::pair<std::string, double>>& samples);

private:
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::string_view labels, std::string_view value);
    static std::string number(double value);

    void notifications(const cMetrics& metrics);
    void deliveries(const cMetrics& metrics);
    void connections(const cMetrics& metrics);
    void listeners(const cMetrics& metrics);
    void phones(const cMetrics& metrics);
    void callControl(const cMetrics& metrics);
    void provider(const cMetrics& metrics);
    void reloads(const cMetrics& metrics);
    void process(const cMetrics& metrics);

    std::string page;
};

// The samples of a metrics page added up by metric name, and by name{labels} for labelled ones.
std::map<std::string, double> sumMetrics(const std::string& page);

} // namespace telvina
