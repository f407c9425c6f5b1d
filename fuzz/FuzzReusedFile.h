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

    // The file holds exactly bytes from now on.
    void assign(std::string_view bytes) {
        if (::ftruncate(fd, 0) != 0) fuzzFail("emptying the in-memory file failed");
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) fuzzFail("writing the in-memory file failed");
            done += static_cast<size_t>(n);
        }
    }
    int descriptor() const { return fd; }

private:
    int fd;
};

} // namespace telvina::fuzz
