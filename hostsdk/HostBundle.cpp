/*
 * Reads a bundle's string tables and answers where the application and user support folders are.
 * Constructing a Bundle parses each .strings file under Resources line by line into a table named
 * after the file, and later lookups only read those tables. The two folders are shared by the
 * whole process behind one mutex; a folder that was set takes precedence over the platform's
 * answer.
 */
#include "HostBundle.h"

#include "FMXText.h"
#include "Folders.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace hostbundle {
namespace {

namespace fs = std::filesystem;

struct st_Folders {
    std::mutex mutex;
    // Unset differs from empty: setting an empty string still replaces the platform's folder.
    std::optional<std::string> application; // guarded by mutex
    std::optional<std::string> support;     // guarded by mutex
};

st_Folders& folders() {
    // Built on first use, which C++ makes thread-safe, so it is ready even for calls during static
    // initialisation.
    static st_Folders instance;
    return instance;
}

std::u16string utf16(const std::string& utf8) {
    fmx::Text text;
    text.AssignWithLength(utf8.data(), static_cast<fmx::uint32>(utf8.size()), fmx::kEncodingUTF8);
    return text.units();
}

char unescape(char c) {
    switch (c) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;
    }
}

// Reads a quoted string starting at pos (at the opening quote); moves pos past the closing quote.
std::optional<std::string> readQuoted(const std::string& line, std::size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        // Consuming the escaped character here keeps \" from ending the string. A backslash that
        // ends the line is kept as it is.
        if (c == '\\' && pos + 1 < line.size())
            out.push_back(unescape(line[++pos]));
        else
            out.push_back(c);
    }
    // The line ended before a closing quote, so the string is refused.
    return std::nullopt;
}

void skipBlanks(const std::string& line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

// Accepts one complete entry per line, such as "Ok" = "Fine"; with blanks allowed between the
// parts. What follows the semicolon is ignored, and lines of another shape give nothing.
std::optional<std::pair<std::string, std::string>> parseEntry(const std::string& line) {
    std::size_t pos = 0;
    skipBlanks(line, pos);
    auto key = readQuoted(line, pos);
    skipBlanks(line, pos);
    if (!key || pos >= line.size() || line[pos] != '=') return std::nullopt;
    ++pos;
    skipBlanks(line, pos);
    auto value = readQuoted(line, pos);
    skipBlanks(line, pos);
    if (!value || pos >= line.size() || line[pos] != ';') return std::nullopt;
    return std::make_pair(*key, *value);
}

} // namespace

StringTable parseStrings(const std::string& text) {
    StringTable table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines that aren't entries are skipped, and the last of several entries with the same key
        // wins.
        if (auto entry = parseEntry(line)) table[entry->first] = utf16(entry->second);
    }
    return table;
}

Bundle::Bundle(std::string folder) : path_(std::move(folder)) {
    std::error_code error;
    // With the error code, a missing Resources folder gives an empty iteration instead of an
    // exception, leaving a bundle without tables.
    for (const auto& entry : fs::directory_iterator(fs::path(path_) / "Resources", error)) {
        if (entry.path().extension() != ".strings") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        tables_[entry.path().stem().string()] = parseStrings(text.str());
    }
}

std::string Bundle::folderName() const {
    fs::path folder(path_);
    // A path with a trailing slash has an empty last component, so "/a/b/" is first reduced to
    // "/a/b" and gives "b".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.filename().string();
}

std::u16string Bundle::localizedString(const std::string& key, const std::u16string& defaultValue,
                                       const std::string& table) const {
    const auto found = tables_.find(table);
    if (found == tables_.end()) return defaultValue;
    const auto entry = found->second.find(key);
    return entry == found->second.end() ? defaultValue : entry->second;
}

std::string applicationFolder() {
    st_Folders& f = folders();
    std::lock_guard lock(f.mutex);
    // The copy is made while the lock is held, so a concurrent set can't change the string during
    // the read.
    return f.application ? *f.application : telvina::platform::programFolder();
}

void setApplicationFolder(const std::string& folder) {
    st_Folders& f = folders();
    std::lock_guard lock(f.mutex);
    f.application = folder;
}

std::string userSupportFolder() {
    st_Folders& f = folders();
    std::lock_guard lock(f.mutex);
    return f.support ? *f.support : telvina::platform::userDataFolder();
}

void setUserSupportFolder(const std::string& folder) {
    st_Folders& f = folders();
    std::lock_guard lock(f.mutex);
    f.support = folder;
}

bool pathExists(const std::string& path) {
    std::error_code error;
    // A failed check, for instance for lack of access, counts as not existing.
    return !path.empty() && fs::exists(path, error);
}

// As std::filesystem defines it, an absolute name replaces the folder instead of being appended.
std::string joinPath(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

} // namespace hostbundle
