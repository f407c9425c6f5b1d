// Test helpers for the plug-in shell: temporary folders, copies of the built plug-in bundle and
// runs of the fmhost program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace telvina {

namespace shelltest {

// A temporary folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative, with its folders created.
    std::string makeFolder(const std::string& relative) const;

private:
    std::string path_;
};

// Copies the built bundle into folder under bundleName (a fresh copy loads as a fresh module);
// with strings given, they replace the bundle's strings resource. Returns the bundle's path.
std::string copyBundle(const std::string& folder, const std::string& bundleName = "TelvinaPlugin.bundle",
                       const std::optional<std::string>& strings = std::nullopt);

// The built bundle's strings resource.
std::string builtStrings();

struct st_FmhostRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const;
};

// Runs fmhost with the arguments, input on its standard input; kills it after 30 seconds.
st_FmhostRun runFmhost(const std::vector<std::string>& arguments, const std::string& input);

} // namespace shelltest

} // namespace telvina
