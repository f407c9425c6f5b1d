/*
 * Brings log text to the day's file. append derives the file name and formats the line, while
 * writeLines takes both ready-made; either way fileFor supplies the open file and writeWhole
 * writes to it. The shared_ptr from fileFor keeps the descriptor open, so a caller holds it until
 * its write has ended. Lost lines show up only in the metrics, as neither method returns a result.
 */
#include "LogFile.h"

#include "Log.h"
#include "Metrics.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace telvina {

struct cLogFile::st_OpenFile {
    // Takes ownership of descriptor. Device and inode are read from the descriptor, not the path,
    // so they identify the file really opened even if the path has changed since.
    st_OpenFile(std::string path, int descriptor) : name(std::move(path)), fd(descriptor) {
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            device = info.st_dev;
            inode = info.st_ino;
        }
    }
    ~st_OpenFile() { ::close(fd); }
    st_OpenFile(const st_OpenFile&) = delete;
    st_OpenFile& operator=(const st_OpenFile&) = delete;

    std::string name;
    int fd;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

constexpr auto checkInterval = std::chrono::seconds(1);

// One write keeps the lines whole beside other writers; a short write (disk full) is retried.
// When the text cannot be written whole, its lines count as failures.
void writeWhole(int fd, const std::string& text, std::size_t lines) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written < text.size()) metrics().countLogWriteFailure(lines);
}

} // namespace

cLogFile::cLogFile(ClockFunction clockFunction) : clock(std::move(clockFunction)) {}

const std::string& cLogFile::dayFileName(const std::string& serverLogFilePath, TimePoint when) {
    thread_local std::string lastPath;
    thread_local std::string lastName;
    thread_local TimePoint lastSecond{};
    const TimePoint second = std::chrono::floor<std::chrono::seconds>(when);
    // Lines at 10:00:05.200 and 10:00:05.900 share one name. The reference returned is to this
    // thread's copy, which its next call may overwrite.
    if (second != lastSecond || serverLogFilePath != lastPath || lastName.empty()) {
        lastName = logFileNameFor(serverLogFilePath, when);
        lastPath = serverLogFilePath;
        lastSecond = second;
    }
    return lastName;
}

void cLogFile::append(const std::string& serverLogFilePath, const std::string& message, const std::string& logAddress) {
    // One clock reading serves both the name and the stamp, so a line written around midnight
    // lands in the file of the date it shows.
    const TimePoint now = clock();
    const std::shared_ptr<const st_OpenFile> open = fileFor(dayFileName(serverLogFilePath, now), now);
    if (!open) { // the line is lost; nothing to format
        metrics().countLogWriteFailure();
        return;
    }
    std::string line = formatLogLine(message, logAddress, now);
    line += '\n';
    writeWhole(open->fd, line, 1);
}

void cLogFile::writeLines(const std::string& fileName, const std::string& text, std::size_t lines) {
    const std::shared_ptr<const st_OpenFile> open = fileFor(fileName, clock());
    if (!open) {
        metrics().countLogWriteFailure(lines);
        return;
    }
    writeWhole(open->fd, text, lines);
}

std::shared_ptr<const cLogFile::st_OpenFile> cLogFile::fileFor(const std::string& name, TimePoint now) {
    {
        std::shared_lock<std::shared_mutex> reading(mutex);
        if (file && file->name == name && now < nextCheck) return file;
    }
    std::unique_lock<std::shared_mutex> guard(mutex);
    // Tested again because another thread may have checked or reopened the file between the two
    // locks.
    if (file && file->name == name) {
        if (now < nextCheck) return file;
        // Set before the check, so that a file still in place is not looked up again for a second.
        nextCheck = now + checkInterval;
        if (stillAtItsPath(*file)) return file;
    }
    // Drops only this object's reference; the descriptor closes once the last writer lets go of
    // its own. If the open then fails, file stays null and the next call tries again at once.
    file.reset();
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    file = std::make_shared<const st_OpenFile>(name, fd);
    nextCheck = now + checkInterval;
    return file;
}

// False when the path now names another file or none: the file was removed or renamed.
bool cLogFile::stillAtItsPath(const st_OpenFile& open) {
    struct stat info {};
    return ::stat(open.name.c_str(), &info) == 0 && info.st_dev == open.device && info.st_ino == open.inode;
}

} // namespace telvina
