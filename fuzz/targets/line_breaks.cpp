// The plug-in's line-break normalisation; the first byte picks the kind (-1 to 3).
#include "FuzzSupport.h"

#include "SString.h"

using namespace telvina;

namespace {

// Drops each CR and LF, so two texts compare equal when they differ in their breaks alone; the
// number of breaks is not compared.
std::string withoutBreaks(std::string_view text) {
    std::string rest;
    for (char c : text)
        if (c != '\r' && c != '\n') rest.push_back(c);
    return rest;
}

// True when every break in text is the sequence of kind.
bool onlyBreaksOf(std::string_view text, int kind) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (kind == SString::kLF && c == '\r') return false;
        if (kind == SString::kCR && c == '\n') return false;
        // Each half of the pair needs the other: a CR must have an LF right after it and an LF a
        // CR right before it, so "\r\r\n" fails at its first CR.
        if (kind == SString::kCRLF) {
            if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
            if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
        }
    }
    return true;
}

} // namespace

TELVINA_FUZZ_TARGET(line_breaks) {
    using namespace telvina::fuzz;
    if (size == 0) return;
    // Byte 0 gives -1, byte 7 gives 1 and byte 9 gives 3.
    const int kind = data[0] % 5 - 1;
    const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
    SString text(original);
    text.setLineBreaks(kind);
    if (kind < SString::kLF || kind > SString::kCRLF) {
        fuzzCheck(text == std::string_view(original), "a kind without a sequence changed the text");
        return;
    }
    fuzzCheck(withoutBreaks(text.view()) == withoutBreaks(original), "the text between the breaks changed");
    fuzzCheck(onlyBreaksOf(text.view(), kind), "a break of another kind is left");
    // Text already in the wanted kind must pass unchanged; a second pass that doubled a CR would
    // show here.
    SString again(text.str());
    again.setLineBreaks(kind);
    fuzzCheck(again == text, "normalising twice changes the text");
}
