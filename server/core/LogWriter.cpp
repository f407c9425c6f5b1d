#include "LogWriter.h"

#include "Log.h"

namespace telvina {

namespace {

uint64_t newPathStamp() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

} // namespace

LogWriter::LogWriter(std::string serverLogFilePath, eLogLevel level, cLogFile::ClockFunction clock)
    : lowest(level),
      path(std::move(serverLogFilePath)),
      pathStamp(newPathStamp()),
      file(std::move(clock)),
      flusher(&LogWriter::run, this) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard<cBriefMutex> guard(bufferMutex);
        stopping = true;
    }
    wake.notify_one();
    flusher.join();
    writeBatches();
}

void LogWriter::write(const std::string& message, const std::string& logAddress) {
    write(levelOfTag(message), message, logAddress);
}

void LogWriter::write(eLogLevel level, const std::string& message, const std::string& logAddress) {
    if (!writes(level)) return;
    // Each thread's copy of the path; made again only when the path (or the writer) changed.
    thread_local std::string current;
    thread_local uint64_t currentStamp = 0;
    if (pathStamp.load(std::memory_order_acquire) != currentStamp) {
        std::lock_guard<cBriefMutex> lock(pathMutex);
        current = path;
        currentStamp = pathStamp.load(std::memory_order_relaxed);
    }
    const cLogFile::TimePoint now = file.now();
    std::string line = formatLogLine(message, logAddress, now);
    line += '\n';
    const std::string& fileName = cLogFile::dayFileName(current, now);
    switch (add(fileName, line, now)) {
        case eAfterAdd::writeLine:
            writeLine(fileName, line);
            break;
        case eAfterAdd::wakeFlusher:
            wake.notify_one();
            break;
        case eAfterAdd::writeBatches: // the disk does not keep up: this writer waits for it
            writeBatches();
            break;
        case eAfterAdd::nothing:
            break;
    }
}

LogWriter::eAfterAdd LogWriter::add(const std::string& fileName, const std::string& line, cLogFile::TimePoint now) {
    std::lock_guard<cBriefMutex> guard(bufferMutex);
    if (!busy(now) && batches.empty()) return eAfterAdd::writeLine;
    bool wakeNow = batches.empty(); // the flusher waits for a first line
    if (batches.empty() || batches.back().fileName != fileName) {
        // The lines of the file before are complete: they go out now.
        if (!batches.empty() && !urgent) wakeNow = urgent = true;
        batches.push_back(st_Batch{fileName, std::string(), 0});
    }
    st_Batch& batch = batches.back();
    batch.text += line;
    ++batch.lines;
    pendingBytes += line.size();
    if (pendingBytes >= maxPendingBytes) return eAfterAdd::writeBatches;
    if (pendingBytes >= flushBytes && !urgent) wakeNow = urgent = true;
    return wakeNow ? eAfterAdd::wakeFlusher : eAfterAdd::nothing;
}

bool LogWriter::busy(cLogFile::TimePoint now) {
    if (now - windowStart >= busyWindow || now < windowStart) {
        windowStart = now;
        windowLines = 0;
    }
    // A burst goes on gathering until it has been quiet for a flush interval.
    if (++windowLines > busyLines) gatherUntil = now + flushInterval;
    return now < gatherUntil;
}

void LogWriter::setPath(std::string serverLogFilePath) {
    std::lock_guard<cBriefMutex> lock(pathMutex);
    path = std::move(serverLogFilePath);
    pathStamp.store(newPathStamp(), std::memory_order_release);
}

void LogWriter::flush() { writeBatches(); }

// After the batches that were taken before it: a line that finds none waiting may still find the
// flusher writing those it took.
void LogWriter::writeLine(const std::string& fileName, const std::string& line) {
    std::lock_guard<std::mutex> writing(fileMutex);
    file.writeLines(fileName, line, 1);
}

void LogWriter::writeBatches() {
    std::lock_guard<std::mutex> writing(fileMutex);
    std::vector<st_Batch> taken;
    {
        std::lock_guard<cBriefMutex> guard(bufferMutex);
        taken.swap(batches);
        pendingBytes = 0;
        urgent = false;
    }
    for (const st_Batch& batch : taken) file.writeLines(batch.fileName, batch.text, batch.lines);
}

void LogWriter::run() {
    std::unique_lock<cBriefMutex> guard(bufferMutex);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !batches.empty(); });
        if (batches.empty()) return; // stopping, and nothing left
        wake.wait_for(guard, flushInterval, [this] { return stopping || urgent; });
        guard.unlock();
        writeBatches();
        guard.lock();
    }
}

} // namespace telvina
