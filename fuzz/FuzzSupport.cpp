#include "FuzzSupport.h"

#include "cRawCommand.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace telvina::fuzz {

namespace {

// Log lines go below a file, where no folder can ever be made (the config target, run as root,
// creates the folders its log paths name): the writer opens nothing, writes nothing to disk and
// stays silent.
const char* const nowhereLog = "/dev/null/telvina-fuzz.log";

// The phones of the fuzz world: no request waits for a confirmation, and a phone has no address,
// so a request is composed in full but the connection fails before any look-up or socket (which
// would cost a hundred times the rest of the line and check nothing that the input decides).
// Only the requests whose text depends on the client's line have one: makeCall (the dialled
// number), forwardingOn (the type and the number) and generateDigits (the digits); the others
// would only repeat a fixed request.
const char* const phoneDefinition = R"({
  "port": "1", "protocol": "HTTP",
  "makeCall": {"method": "GET", "resource": "/dial?number=$destinationNumber"},
  "forwardingOn": {"method": "GET", "resource": "/fwd?$forwardingType",
                   "forwarding_types": {"immediate": "all=$destinationNumber", "busy": "busy=$destinationNumber"}},
  "generateDigits": {"method": "GET", "resource": "/dtmf?d=$digits"}
})";

const char* const observedExtensions[] = {"201", "202", ""};

struct st_ScriptedStream {
    std::string input;
    size_t at = 0;
    std::string* output = nullptr;
};

st_ScriptedStream* streamOf(BIO* bio) { return static_cast<st_ScriptedStream*>(BIO_get_data(bio)); }

int scriptedRead(BIO* bio, char* buffer, int length) {
    st_ScriptedStream* stream = streamOf(bio);
    BIO_clear_retry_flags(bio);
    size_t left = stream->input.size() - stream->at;
    size_t n = std::min(left, static_cast<size_t>(length > 0 ? length : 0));
    stream->input.copy(buffer, n, stream->at);
    stream->at += n;
    return static_cast<int>(n);
}

int scriptedWrite(BIO* bio, const char* buffer, int length) {
    st_ScriptedStream* stream = streamOf(bio);
    BIO_clear_retry_flags(bio);
    if (stream->output != nullptr && length > 0) stream->output->append(buffer, static_cast<size_t>(length));
    return length;
}

long scriptedControl(BIO* bio, int command, long, void*) {
    st_ScriptedStream* stream = streamOf(bio);
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return stream->at == stream->input.size() ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(stream->input.size() - stream->at);
        case BIO_CTRL_WPENDING:
            return 0;
        default:
            return 0;
    }
}

int scriptedCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int scriptedDestroy(BIO* bio) {
    delete streamOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* scriptedMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "telvina scripted stream");
        BIO_meth_set_read(m, scriptedRead);
        BIO_meth_set_write(m, scriptedWrite);
        BIO_meth_set_ctrl(m, scriptedControl);
        BIO_meth_set_create(m, scriptedCreate);
        BIO_meth_set_destroy(m, scriptedDestroy);
        return m;
    }();
    return method;
}

st_ProviderSettings fuzzProviderSettings() {
    st_ProviderSettings settings;
    settings.providerId = "custom";
    settings.providerHostname = "127.0.0.1";
    settings.providerPort = "1";
    settings.tls.protocol = "HTTP";
    return settings;
}

cPhoneRegistry::PhoneTable fuzzPhones(const std::shared_ptr<cProvider>& provider) {
    cPhoneRegistry::Builder builder(provider->logWriter());
    for (const char* extension : {"201", "202"}) {
        if (!builder.setPhone(extension, "", phoneDefinition, "", "", st_TlsClientSettings()))
            fuzzFail("the fuzz world's phone definition is not read");
    }
    return builder.phones;
}

} // namespace

std::vector<st_FuzzTarget>& fuzzTargets() {
    static std::vector<st_FuzzTarget> targets;
    return targets;
}

const st_FuzzTarget* findFuzzTarget(const std::string& name) {
    for (const st_FuzzTarget& target : fuzzTargets())
        if (target.name == name) return &target;
    return nullptr;
}

void fuzzFail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

cQuietOutput::cQuietOutput() {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

cQuietOutput::~cQuietOutput() {
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
}

cMemoryFile::cMemoryFile(std::string_view bytes) {
    fd = ::memfd_create("telvina-fuzz", MFD_CLOEXEC);
    if (fd < 0) fuzzFail("memfd_create failed");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fuzzFail("writing the in-memory file failed");
        done += static_cast<size_t>(n);
    }
}

cMemoryFile::~cMemoryFile() {
    if (fd >= 0) ::close(fd);
}

std::string cMemoryFile::path() const { return "/proc/self/fd/" + std::to_string(fd); }

BIO* newScriptedBio(std::string input, std::string* output) {
    BIO* bio = BIO_new(scriptedMethod());
    if (bio == nullptr) fuzzFail("BIO_new failed");
    BIO_set_data(bio, new st_ScriptedStream{std::move(input), 0, output});
    return bio;
}

std::shared_ptr<cClientConnection> newScriptedConnection(std::string input, std::string* output) {
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr) fuzzFail("BIO_new failed");
    return std::make_shared<cClientConnection>(BIO_push(buffer, newScriptedBio(std::move(input), output)), -1);
}

cFuzzProvider::cFuzzProvider() : cProvider(fuzzProviderSettings(), std::make_shared<LogWriter>(nowhereLog)) {}

std::string cFuzzProvider::sendHttpRequest(const std::string& command, int32_t*) {
    st_RawCommand parsed;
    std::string error;
    switch (parseRawCommand(command, parsed, error)) {
        case eRawParse::ok:
            return rawReply::success();
        case eRawParse::badField:
            return rawReply::invalid();
        default:
            return rawReply::error();
    }
}

cFuzzWorld::cFuzzWorld()
    : provider(std::make_shared<cFuzzProvider>()),
      phones(fuzzPhones(provider)),
      observer(newScriptedConnection("", &observed)) {
    // The observer takes DeviceInformation lines, so that those are checked with the events.
    observer->setDeviceInformation(true);
    reset();
}

cFuzzWorld::~cFuzzWorld() { unsubscribeObserver(); }

void cFuzzWorld::reset() {
    if (registry) unsubscribeObserver();
    services.reset();
    registry = std::make_unique<cPhoneRegistry>(phones, provider->logWriter());
    services = std::make_unique<cServices>(provider, registry.get(), "0.0.0.0");
    observed.clear();
    subscribeObserver();
}

void cFuzzWorld::subscribeObserver() {
    for (const char* extension : observedExtensions) registry->setSubscriber(extension, observer.get());
}

void cFuzzWorld::unsubscribeObserver() {
    for (const char* extension : observedExtensions) registry->unsetSubscriber(extension, observer.get());
}

namespace {

cFuzzWorld& processFuzzWorld() {
    static cFuzzWorld world;
    return world;
}

} // namespace

cFuzzWorldLease::cFuzzWorldLease() : world(processFuzzWorld()) {}

cFuzzWorldLease::~cFuzzWorldLease() { world.reset(); }

std::string cFuzzWorld::runSession(std::string input, const std::string& senderAddress) {
    std::string written;
    communicate(*services, newScriptedConnection(std::move(input), &written), senderAddress);
    return written;
}

cBuilderReset::~cBuilderReset() {
    builder.phones.clear();
    builder.root = Json::Value();
    std::string().swap(builder.failure);
}

void checkWholeLines(const std::string& text, const char* whose) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) fuzzFail(std::string(whose) + " without CR LF: " + text.substr(start));
        std::string_view line(text.data() + start, end - start);
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            fuzzFail(std::string(whose) + " with a line break or zero byte inside: " + std::string(line));
        start = end + 2;
    }
}

std::vector<std::string_view> inputLines(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace telvina::fuzz
