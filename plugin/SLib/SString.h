// SString: the plug-in's own byte string, holding UTF-8 text. Used as a growing text buffer
// (session log, message copies, device lists) and for the byte strings exchanged with the
// STLI server. Not thread-safe: each instance belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvina {

class SString {
public:
    // Line-break kinds shared by addLineBreak and setLineBreaks.
    enum LineBreak { kLF = 0, kCR = 1, kCRLF = 2 };

    SString() = default;
    SString(const char* text);
    SString(const char* bytes, std::size_t length);
    SString(std::string text);
    SString(std::string_view text);

    const char* c_str() const { return data_.c_str(); }
    const std::string& str() const { return data_; }
    std::string_view view() const { return data_; }
    std::size_t size() const { return data_.size(); }
    std::size_t length() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    char operator[](std::size_t index) const { return data_[index]; }

    void clear() { data_.clear(); }
    SString& append(const char* bytes, std::size_t length);
    SString& append(std::string_view text);
    SString& operator+=(std::string_view text) { return append(text); }
    SString& operator+=(const char* text) { return append(std::string_view(text ? text : "")); }
    SString& operator+=(const SString& other) { return append(other.view()); }
    SString& operator+=(char c);

    // Appends the sequence of a line-break kind; kinds above 2 append nothing.
    void addLineBreak(int kind);
    // Normalises every line break to one kind. CR LF and LF CR count as one break, CR CR and
    // LF LF as two; kinds above 2 leave the text unchanged.
    void setLineBreaks(int kind);

    friend bool operator==(const SString& a, const SString& b) { return a.data_ == b.data_; }
    friend bool operator==(const SString& a, std::string_view b) { return a.data_ == b; }
    friend bool operator==(const SString& a, const char* b) { return a.data_ == std::string_view(b ? b : ""); }

private:
    std::string data_;
};

} // namespace telvina
