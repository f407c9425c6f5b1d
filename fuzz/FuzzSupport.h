// Shared pieces of the fuzz targets: the target registry, a failed-check report, a connection
// over a byte string, a provider and a phone registry that never leave the process, and a quiet
// standard output.
//
// Every target runs on one thread at a time (libFuzzer's, or the corpus replay test's); nothing
// here is shared between threads.
#pragma once

#include "SessionStart.h"
#include "cPhoneRegistry.h"
#include "cProvider.h"
#include "cServices.h"

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvina::fuzz {

using FuzzFunction = void (*)(const uint8_t* data, size_t size);

struct st_FuzzTarget {
    std::string name;
    FuzzFunction run;
};

// Every target linked into the program, in registration order.
std::vector<st_FuzzTarget>& fuzzTargets();
// The target of that name, or null.
const st_FuzzTarget* findFuzzTarget(const std::string& name);

struct cFuzzRegistration {
    cFuzzRegistration(const char* name, FuzzFunction run) { fuzzTargets().push_back({name, run}); }
};

// Reports a broken property of the code under test and aborts, so that libFuzzer keeps the input
// and the replay test fails.
[[noreturn]] void fuzzFail(const std::string& what);
inline void fuzzCheck(bool holds, const char* what) {
    if (!holds) fuzzFail(what);
}

// The lines of a fuzz input, split at line feeds; a last line without one counts too.
std::vector<std::string_view> inputLines(const uint8_t* data, size_t size);

// Standard output goes to /dev/null while one of these lives (the parsers print their messages).
class cQuietOutput {
public:
    cQuietOutput();
    ~cQuietOutput();
    cQuietOutput(const cQuietOutput&) = delete;
    cQuietOutput& operator=(const cQuietOutput&) = delete;

private:
    int saved = -1;
};

// An anonymous in-memory file holding bytes, reachable by a path while it lives.
class cMemoryFile {
public:
    explicit cMemoryFile(std::string_view bytes);
    ~cMemoryFile();
    cMemoryFile(const cMemoryFile&) = delete;
    cMemoryFile& operator=(const cMemoryFile&) = delete;

    int descriptor() const { return fd; }
    std::string path() const;

private:
    int fd = -1;
};

// A source-sink BIO: reads give the bytes of input and then the end of the stream; writes are
// appended to *output (which must outlive the BIO) or dropped when output is null.
BIO* newScriptedBio(std::string input, std::string* output);
// A client connection as the listener makes one: a buffering BIO over a scripted BIO.
std::shared_ptr<cClientConnection> newScriptedConnection(std::string input, std::string* output);

// Fails unless text is whole lines as a client must get them: each ends with CR LF and holds no
// other CR, LF or zero byte. whose names the lines in the report ("an event line").
void checkWholeLines(const std::string& text, const char* whose);

// A provider that logs nowhere and answers raw commands from their parse alone.
class cFuzzProvider : public cProvider {
public:
    cFuzzProvider();
    using cProvider::sendHttpRequest;
    std::string sendHttpRequest(const std::string& command, int32_t* httpStatus) override;
};

// The phone registry, the services and an observing client that the session and notification
// targets share: phones 201 and 202 on a loopback port where nothing listens, the observer
// subscribed to 201, 202 and the empty extension.
//
// Built once per process and lent to one input at a time (cFuzzWorldLease); reset() gives every
// input the same fresh registry and an empty observer, without reading the phone definitions or
// creating the provider again.
class cFuzzWorld {
public:
    cFuzzWorld();
    ~cFuzzWorld();
    cFuzzWorld(const cFuzzWorld&) = delete;
    cFuzzWorld& operator=(const cFuzzWorld&) = delete;

    // A registry as built from the definitions, no request pending, nothing observed yet.
    void reset();

    // Runs one whole session over the bytes, as from a peer at senderAddress; returns what the
    // session wrote back.
    std::string runSession(std::string input, const std::string& senderAddress);
    // Fails unless everything the observer received is whole event lines (checkWholeLines).
    void checkObservedLines() const { checkWholeLines(observed, "an event line"); }

    std::shared_ptr<cProvider> provider;
    std::unique_ptr<cPhoneRegistry> registry;
    std::unique_ptr<cServices> services;

private:
    void subscribeObserver();
    void unsubscribeObserver();

    cPhoneRegistry::PhoneTable phones; // as read from the definitions once
    std::string observed;
    std::shared_ptr<cClientConnection> observer;
};

// Empties a phone builder that a target keeps for the process (its JSON reader settings cost more
// to make than a small definition) when the input ends: libFuzzer runs an input a second time,
// looking for a leak, whenever the input's allocations and frees differ, so nothing the builder
// made for the input may outlive it.
class cBuilderReset {
public:
    explicit cBuilderReset(cPhoneRegistry::Builder& builder) : builder(builder) {}
    ~cBuilderReset();
    cBuilderReset(const cBuilderReset&) = delete;
    cBuilderReset& operator=(const cBuilderReset&) = delete;

private:
    cPhoneRegistry::Builder& builder;
};

// The process's one fuzz world for the length of one input. It is reset when the lease ends, so an
// input frees what it made (libFuzzer looks for leaks when a run's allocations and frees differ).
class cFuzzWorldLease {
public:
    cFuzzWorldLease();
    ~cFuzzWorldLease();
    cFuzzWorldLease(const cFuzzWorldLease&) = delete;
    cFuzzWorldLease& operator=(const cFuzzWorldLease&) = delete;

    cFuzzWorld& world;
};

} // namespace telvina::fuzz

// Defines and registers the fuzz target `name`; the body follows as a function body over
// `const uint8_t* data, size_t size`.
#define TELVINA_FUZZ_TARGET(name)                                                          \
    static void fuzz_##name(const uint8_t* data, size_t size);                             \
    static const telvina::fuzz::cFuzzRegistration registration_##name(#name, fuzz_##name); \
    static void fuzz_##name(const uint8_t* data, size_t size)
