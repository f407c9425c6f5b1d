// A phone definition file, read through the phone entry that names it.
#include "FuzzSupport.h"

#include <map>

TELVINA_FUZZ_TARGET(phone_definition) {
    using namespace telvina::fuzz;
    cMemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    Config config;
    std::map<std::string, std::string> cache;
    const std::string entry = "phone 201@127.0.0.1 " + std::to_string(file.descriptor()) + " user secret";
    const std::vector<std::string> fields = readAndSetPhone(entry, "/proc/self/fd/", "127.0.0.1", config, cache);
    fuzzCheck(fields.size() == 4 && cache.count(fields[1]) == 1, "the definition is not in the cache");

    auto provider = std::make_shared<cFuzzProvider>();
    cPhone::Builder builder;
    if (!builder.setPhone(provider, "201", "127.0.0.1", cache[fields[1]], fields[2], fields[3], "", "", 769, 4)) return;
    const cPhone::st_PhoneSettings& settings = builder.phones.at("201");
    const cPhone::st_PhoneSettings copy = settings;
    fuzzCheck(!(settings != &copy) && settings.compareActionList(copy.actionList), "a copy differs from its original");
    fuzzCheck(settings.username == "user" && settings.password == "secret", "the entry's credentials are lost");
}
