// Bundle services of the host stand-in: a bundle is a folder holding a module and its resources;
// localised strings come from the resource file "Resources/<table>.strings", UTF-8 lines of the
// form
//     "key" = "value";
// with \" \\ \n \r \t escapes inside the quotes; lines starting with "//" and blank lines are
// skipped. Also the folders that the host and the user keep plug-ins in.
//
// A Bundle is immutable after construction and may be read from any thread. The folder settings
// are guarded by an internal mutex.
#pragma once

#include <map>
#include <string>

namespace hostbundle {

using StringTable = std::map<std::string, std::u16string>;

class Bundle {
public:
    // Reads every table found in the folder's Resources.
    explicit Bundle(std::string folder);

    const std::string& path() const { return path_; }
    // The last path component of the folder.
    std::string folderName() const;
    // The string for key in table; the default when the table or the key is missing.
    std::u16string localizedString(const std::string& key, const std::u16string& defaultValue,
                                   const std::string& table) const;

private:
    std::string path_;
    std::map<std::string, StringTable> tables_;
};

// What the plug-in receives as its bundle reference.
using BundleRef = const Bundle*;

// Parses the text of a strings resource; malformed lines are skipped.
StringTable parseStrings(const std::string& text);

// The folder that holds the host application (empty: unknown, the host's bundle is not found).
// Defaults to the folder of the running program.
std::string applicationFolder();
void setApplicationFolder(const std::string& folder);
// The current user's application support folder. Defaults to the platform's folder for the
// user's application data (telvina::platform::userDataFolder: $XDG_DATA_HOME, else $HOME/.local/share, on
// Linux; empty when unknown).
std::string userSupportFolder();
void setUserSupportFolder(const std::string& folder);

bool pathExists(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

} // namespace hostbundle
