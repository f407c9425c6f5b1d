/*
 * Parses and evaluates a calculation in one pass, with no syntax tree between. The parse methods
 * share source_ and the cursor pos_: each reads at the cursor, moves it past what it recognised
 * and hands its value back through an out parameter. evaluate starts at value, which tries a
 * number, a text, a built-in and then a registered function; parameters calls value again for each
 * argument, so nested calls run innermost first. Because functions run while the text is still
 * being read, a plug-in function may already have run when a later syntax error is found.
 */
#include "cCalculation.h"

#include "cPluginHost.h"

#include <cstdlib>
#include <iostream>

namespace telvina {

namespace {

bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The loop stops at the end of the shorter string, so the last test must see both at their end;
// otherwise "Get" would match "GetX".
bool sameName(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

void setText(const std::string& utf8, fmx::Data& out) { out.SetAsText(textOf(utf8), fmx::Locale(1)); }

} // namespace

fmx::errcode cCalculation::evaluate(const std::string& text, fmx::Data& result) {
    source_ = text;
    pos_ = 0;
    fmx::Data value;
    // this-> is needed because the local variable hides the method. The caller's result is
    // assigned only once the whole text has been read, so it keeps its old value on an error.
    const fmx::errcode error = this->value(value);
    if (error) return error;
    skipBlanks();
    // Catches leftovers: "1 2" reads 1, stops at the 2 and fails.
    if (pos_ != source_.size()) return fmx::kErrCalculation;
    result = value;
    return fmx::kNoError;
}

fmx::errcode cCalculation::value(fmx::Data& out) {
    skipBlanks();
    // number and text leave pos_ where it was when they return false, so the next alternative
    // starts at the same character.
    if (number(out) || text(out)) return fmx::kNoError;
    const std::string name = identifier();
    if (name.empty()) return fmx::kErrCalculation;
    bool handled = false;
    // handled separates "not a built-in" from a built-in that failed. When it is false, the cursor
    // still stands right after the name, where callFunction looks for arguments.
    const fmx::errcode error = builtIn(name, out, handled);
    return handled ? error : callFunction(name, out);
}

fmx::errcode cCalculation::builtIn(const std::string& name, fmx::Data& out, bool& handled) {
    handled = true;
    if (sameName(name, "Get")) {
        if (!consume('(')) return fmx::kErrCalculation;
        skipBlanks();
        const bool fileName = sameName(identifier(), "FileName");
        if (!consume(')') || !fileName) return fmx::kErrCalculation;
        setText(host_.fileName(), out);
        return fmx::kNoError;
    }
    if (sameName(name, "ScriptNames")) {
        fmx::DataVect arguments;
        if (const fmx::errcode error = parameters(arguments)) return error;
        if (arguments.Size() != 1) return fmx::kErrCalculation;
        fmx::Text file;
        file.SetText(arguments.AtAsText(0));
        fmx::Text openFile = textOf(host_.fileName());
        file.Lowercase();
        openFile.Lowercase();
        if (file != openFile) return fmx::kErrCalculation;
        std::string list;
        for (const std::string& script : host_.scriptNames()) list += (list.empty() ? "" : "\r") + script;
        setText(list, out);
        return fmx::kNoError;
    }
    handled = false;
    return fmx::kNoError;
}

fmx::errcode cCalculation::callFunction(const std::string& name, fmx::Data& out) {
    const st_RegisteredFunction* function = host_.findFunction(name);
    if (!function) return fmx::kErrCalculation;
    fmx::DataVect arguments;
    skipBlanks();
    // The parentheses are optional: NAME alone calls the function with no arguments, as NAME()
    // does.
    if (pos_ < source_.size() && source_[pos_] == '(')
        if (const fmx::errcode error = parameters(arguments)) return error;
    // Exceptions from the plug-in end here as error codes, so one failing function does not stop
    // the host. An fmx::Exception keeps its own code.
    try {
        return function->entry(function->id, env_, arguments, out);
    } catch (const fmx::Exception& e) {
        std::cerr << "fmhost: " << name << " raised: " << e.what() << "\n";
        return e.code();
    } catch (const std::exception& e) {
        std::cerr << "fmhost: " << name << " raised: " << e.what() << "\n";
        return fmx::kErrCalculation;
    }
}

fmx::errcode cCalculation::parameters(fmx::DataVect& out) {
    if (!consume('(')) return fmx::kErrCalculation;
    // Accepts "()" before the loop, since after "(" or ";" the loop demands a value: "(1;)" fails.
    if (consume(')')) return fmx::kNoError;
    do {
        fmx::Data item;
        if (const fmx::errcode error = value(item)) return error;
        out.PushBack(item);
    } while (consume(';'));
    return consume(')') ? fmx::kNoError : fmx::kErrCalculation;
}

bool cCalculation::number(fmx::Data& out) {
    std::size_t end = pos_;
    if (end < source_.size() && source_[end] == '-') ++end;
    const std::size_t digitsStart = end;
    while (end < source_.size() && (std::isdigit(static_cast<unsigned char>(source_[end])) || source_[end] == '.'))
        ++end;
    // A lone "-" has no digits and is refused with pos_ unmoved.
    if (end == digitsStart) return false;
    fmx::FixPt value;
    value.AssignDouble(std::strtod(source_.substr(pos_, end - pos_).c_str(), nullptr));
    out.SetAsNumber(value);
    pos_ = end;
    return true;
}

bool cCalculation::text(fmx::Data& out) {
    if (pos_ >= source_.size() || source_[pos_] != '"') return false;
    std::string bytes;
    for (std::size_t i = pos_ + 1; i < source_.size(); ++i) {
        char c = source_[i];
        if (c == '"') {
            setText(bytes, out);
            pos_ = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < source_.size()) {
            c = source_[++i];
            c = c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
        bytes.push_back(c);
    }
    return false;
}

std::string cCalculation::identifier() {
    const std::size_t start = pos_;
    while (pos_ < source_.size() && isIdentifierChar(source_[pos_])) ++pos_;
    return source_.substr(start, pos_ - start);
}

bool cCalculation::consume(char c) {
    // Blanks stay skipped even when c is not found.
    skipBlanks();
    if (pos_ >= source_.size() || source_[pos_] != c) return false;
    ++pos_;
    return true;
}

void cCalculation::skipBlanks() {
    while (pos_ < source_.size() && (source_[pos_] == ' ' || source_[pos_] == '\t')) ++pos_;
}

} // namespace telvina
