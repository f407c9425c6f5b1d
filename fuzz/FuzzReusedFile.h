// An in-memory file made once per process and given new bytes for each input, reachable by a
// path as cMemoryFile is; it saves creating and closing a file per input.
//
// Used on the fuzzing thread only.
#pragma once

#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace telvina::fuzz {

class cReusedMemoryFile {
public:
    cReusedMemoryFile() : fd(::memfd_create("telvina-fuzz-reused", MFD_CLOEXEC)) {
        if (fd < 0) fuzzFail("memfd_create failed");
    }
    ~cReusedMemoryFile() { ::close(fd); }
    cReusedMemoryFile(const cReusedMemoryFile&) = delete;
    cReusedMemoryFile& operator=(const cReusedMemoryFile&) = delete;

    // The file holds exactly bytes from now on. They are written over the old ones, and the file
    // is cut only when it was longer: emptying it first would free its pages for every input.
    void assign(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) fuzzFail("writing the in-memory file failed");
            done += static_cast<size_t>(n);
        }
        if (bytes.size() < size && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
            fuzzFail("cutting the in-memory file failed");
        size = bytes.size();
    }
    int descriptor() const { return fd; }

private:
    int fd;
    size_t size = 0; // of the bytes it holds
};

} // namespace telvina::fuzz
