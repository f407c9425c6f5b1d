// A phone definition file, read through the phone entry that names it.
#include "FuzzLogSink.h"
#include "FuzzReusedFile.h"
#include "FuzzSupport.h"

#include <map>

using namespace telvina;

TELVINA_FUZZ_TARGET(phone_definition) {
    using namespace telvina::fuzz;
    static cReusedMemoryFile file;
    file.assign(std::string_view(reinterpret_cast<const char*>(data), size));
    DefinitionCache cache;
    const std::string entry = "phone 201@127.0.0.1 " + std::to_string(file.descriptor()) + " user secret";
    const std::vector<std::string> fields = readAndSetPhone(entry, "/proc/self/fd/", cache);
    fuzzCheck(fields.size() == 4 && cache.count(fields[1]) == 1, "the definition is not in the cache");

    // Made once: a provider per input costs more than the definition (what it logs is made in full).
    static const std::shared_ptr<cProvider> provider = newSinkLoggingProvider();
    fuzzLogPath();
    static cPhoneRegistry::Builder builder(provider->logWriter());
    const cBuilderReset reset(builder);
    if (!builder.setPhone("201", "127.0.0.1", withServerUrl(*cache[fields[1]], "127.0.0.1", "26535"), fields[2],
                          fields[3], st_TlsClientSettings()))
        return;
    const cPhoneRegistry::st_PhoneSettings& settings = builder.phones.at("201");
    const cPhoneRegistry::st_PhoneSettings copy = settings;
    fuzzCheck(!(settings != &copy) && settings.compareActionList(copy.actionList), "a copy differs from its original");
    fuzzCheck(settings.username == "user" && settings.password == "secret", "the entry's credentials are lost");
}
