/*
 * Runs each raw command on its own thread: start claims a place among the connection's jobs and a
 * quota slot, then run sends the line, gives the slot back, writes the reply and marks the job
 * done. Done jobs stay listed until the next start or finish joins them, since a thread cannot
 * join itself. No join happens with mutex held, because run needs it for its last step.
 */
#include "cRawCommands.h"

#include "cRawCommand.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace telvina {

cRawCommands::eStarted cRawCommands::start(std::shared_ptr<cProvider> provider, std::string line, ReplyHook onReply) {
    std::unique_lock<std::mutex> lock(mutex);
    reapDone(lock);
    // Done jobs were just reaped: with four listed and one done, three remain and the new command
    // fits. Checked before the quota, so a refusal here has no slot to give back.
    if (jobs.size() >= maxRunning) return eStarted::connectionFull;
    switch (quota.take(address)) {
        case cRawCommandQuota::eTaken::addressFull:
            return eStarted::addressFull;
        case cRawCommandQuota::eTaken::serverFull:
            return eStarted::serverFull;
        case cRawCommandQuota::eTaken::taken:
            break;
    }
    st_Job& job = jobs.emplace_back();
    // The lambda takes provider by move, so this second reference serves the log when no thread
    // starts.
    const std::shared_ptr<cProvider> logger = provider;
    try {
        job.thread = std::thread([this, &job, provider = std::move(provider), line = std::move(line),
                                  onReply = std::move(onReply)] { run(job, provider, line, onReply); });
    } catch (const std::system_error& error) {
        // mutex has been held since the entry was added, so the last job is still this one.
        jobs.pop_back();
        quota.give(address);
        logger->updateLog(std::string("[ERROR] Couldn't start a raw command thread: ") + error.what(),
                          logger->settings().providerHostname);
        return eStarted::noThread;
    }
    return eStarted::started;
}

void cRawCommands::run(st_Job& job, const std::shared_ptr<cProvider>& provider, const std::string& line,
                       const ReplyHook& onReply) {
    std::string reply;
    int32_t httpStatus = 0;
    try {
        reply = provider->sendHttpRequest(line, &httpStatus);
    } catch (const std::exception& error) {
        provider->updateLog(std::string("[ERROR] Raw command failed: ") + error.what(),
                            provider->settings().providerHostname);
        reply = rawReply::error();
    }
    // Given back before the reply goes out, so that a client may send its next command at once.
    quota.give(address);
    if (onReply) onReply(reply, httpStatus);
    // A client that has gone only makes the write fail; the session ends on its own read.
    connection.writeAndFlush(reply + "\r\n");
    std::lock_guard<std::mutex> lock(mutex);
    job.done = true;
}

void cRawCommands::reapDone(std::unique_lock<std::mutex>& lock) {
    std::list<st_Job> finished;
    for (auto job = jobs.begin(); job != jobs.end();) {
        auto next = std::next(job);
        if (job->done) finished.splice(finished.end(), jobs, job);
        job = next;
    }
    if (finished.empty()) return;
    lock.unlock();
    for (st_Job& job : finished) job.thread.join();
    lock.lock();
}

void cRawCommands::finish() {
    std::list<st_Job> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // splice relinks the nodes without moving the jobs, so the reference each running thread
        // holds stays valid.
        all.splice(all.end(), jobs);
    }
    for (st_Job& job : all) job.thread.join();
}

bool cRawCommands::running() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(jobs.begin(), jobs.end(), [](const st_Job& job) { return !job.done; });
}

bool cRawCommands::reachesProvider(const std::string& line) {
    st_RawCommand command;
    std::string error;
    return parseRawCommand(line, command, error) == eRawParse::ok;
}

} // namespace telvina
