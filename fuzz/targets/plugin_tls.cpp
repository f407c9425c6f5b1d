// The plug-in's TLS options set through Phone_Set and read back through Phone_Get, as a database
// script would, without connecting. The first byte picks the option, the letter case of its name
// and whether the value is UTF-8 bytes or UTF-16 units; the rest is the value.
#include "FuzzSupport.h"

#include "FMUtils.h"
#include "PhoneFunctions.h"
#include "STPhone.h"

#include <array>

using namespace telvina;

namespace {

using telvina::fuzz::fuzzCheck;

// The index into this table is the option number that optionValue and the target's own branches
// use, so the order must match theirs.
constexpr std::array<const char*, 5> kNames = {"serverTls", "serverTlsCAFile", "serverTlsCertificateFile",
                                               "serverTlsKeyFile", "serverTlsKey"}; // the last is no option
constexpr fmx::errcode kWrongParameter = -50;

std::string utf8Of(const fmx::Text& text) { return FMUtils::FMText2SString(text, fmx::kEncodingUTF8).str(); }

// Changes ASCII letters alone, whatever the locale, so the bytes of longer UTF-8 sequences stay as
// they are.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The option's name with the letter case turned at the places the bits say.
std::string nameOf(const char* option, unsigned bits) {
    std::string name(option);
    // Three bits repeat along the name: with bits 1 the letters at 0, 3, 6 and so on turn, and
    // "serverTls" becomes "SerVertls". Flipping 0x20 changes only the case because the names hold
    // nothing but ASCII letters.
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((bits >> (i % 3)) & 1) name[i] = static_cast<char>(name[i] ^ 0x20);
    return name;
}

fmx::Data textData(const fmx::Text& text) {
    fmx::Data data;
    data.SetAsText(text, fmx::Locale());
    return data;
}

fmx::Text valueText(const uint8_t* bytes, size_t size, bool unicode) {
    fmx::Text text;
    if (!unicode) {
        text.AssignWithLength(reinterpret_cast<const char*>(bytes), static_cast<fmx::uint32>(size), fmx::kEncodingUTF8);
        return text;
    }
    // Units are built low byte first, and an odd last byte is dropped: three bytes give one unit.
    // Surrogates are not paired up, so malformed UTF-16 gets in too.
    std::vector<fmx::unichar16> units(size / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<fmx::unichar16>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    text.AssignUnicodeWithLength(units.data(), static_cast<fmx::uint32>(units.size()));
    return text;
}

std::string optionValue(const st_TlsOptions& options, std::size_t option) {
    switch (option) {
        case 0:
            return options.enabled ? "on" : "off";
        case 1:
            return options.caFile;
        case 2:
            return options.certificateFile;
        default:
            return options.keyFile;
    }
}

bool sameOptions(const st_TlsOptions& a, const st_TlsOptions& b) {
    return a.enabled == b.enabled && a.caFile == b.caFile && a.certificateFile == b.certificateFile &&
           a.keyFile == b.keyFile;
}

} // namespace

TELVINA_FUZZ_TARGET(plugin_tls) {
    using namespace telvina::fuzz;
    if (size == 0) return;
    // The whole byte picks the option, while bits 4 to 6 also turn the case and bit 7 picks
    // UTF-16: 0x91 is 145, so option 0, case bits 1 and UTF-16 units.
    const std::size_t option = data[0] % kNames.size();
    const fmx::Text value = valueText(data + 1, size - 1, data[0] & 0x80);
    // The expected value comes from the converted text, not from the raw input, as conversion may
    // already have changed malformed bytes.
    const std::string utf8 = utf8Of(value);
    fmx::Text name;
    name.Assign(nameOf(kNames[option], data[0] >> 4 & 7).c_str());
    fmx::DataVect parameters;
    parameters.PushBack(textData(name));
    parameters.PushBack(textData(value));

    // Every input starts from the options of a fresh plug-in, with one path set that it may keep.
    gClient.setTlsOptions(st_TlsOptions{false, "/etc/ssl/ca.pem", "", ""});
    const st_TlsOptions before = gClient.getTlsOptions();
    const fmx::ExprEnv env;
    fmx::Data result;
    const fmx::errcode set = Phone_Set(0, env, parameters, result);
    fuzzCheck(!gClient.isConnected(), "setting a TLS option connected");
    const bool isOption = option < 4;
    // The switch takes only "on" or "off" in either case, so an empty value is refused there; the
    // three path options take any text, and the name that is no option is refused with every
    // value.
    const bool valid = isOption && (option != 0 || lowerCased(utf8) == "on" || lowerCased(utf8) == "off");
    if (!valid) {
        fuzzCheck(set == kWrongParameter && g_LastErrorCode == kWrongParameter, "a wrong TLS value was not refused");
        fuzzCheck(sameOptions(gClient.getTlsOptions(), before), "a refused TLS value changed the options");
        return;
    }
    fuzzCheck(set == 0 && g_LastErrorCode == 0, "a good TLS value was refused");
    const st_TlsOptions after = gClient.getTlsOptions();
    // The switch is kept as a bool and loses its spelling: "ON" reads back as "on". Paths must
    // keep theirs exactly.
    const std::string expected = option == 0 ? lowerCased(utf8) : utf8;
    fuzzCheck(optionValue(after, option) == expected, "the option does not hold the value set");
    // With the one option put back to its old value, the whole set must equal the earlier one, so
    // a change to any other field shows.
    st_TlsOptions others = after;
    if (option == 0)
        others.enabled = before.enabled;
    else if (option == 1)
        others.caFile = before.caFile;
    else if (option == 2)
        others.certificateFile = before.certificateFile;
    else
        others.keyFile = before.keyFile;
    fuzzCheck(sameOptions(others, before), "setting one TLS option changed another");
    fuzzCheck(utf8Of(result.GetAsText()) == expected, "Phone_Set's result is not the new value");

    // The query reuses the name with its turned letters, so reading must ignore case just as
    // setting does.
    fmx::DataVect query;
    query.PushBack(textData(name));
    fmx::Data read;
    fuzzCheck(Phone_Get(0, env, query, read) == 0, "Phone_Get refused a TLS option");
    fuzzCheck(utf8Of(read.GetAsText()) == expected, "Phone_Get reads another value than was set");
}
