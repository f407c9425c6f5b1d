/*
 * Treats a run of failed accepts as one episode: note opens it at the first failure, end closes it
 * at the next success, and the closing line is written only if the opening one was.
 */
#include "cAcceptShortage.h"

#include <cerrno>
#include <cstring>

namespace telvina {

cAcceptShortage::cAcceptShortage(std::shared_ptr<LogWriter> writer, std::string address)
    : log(std::move(writer)), logAddress(std::move(address)) {}

void cAcceptShortage::note(int error) {
    std::lock_guard<std::mutex> guard(mutex);
    // The old value tells whether an episode already runs; its further failures are neither logged
    // nor counted in unlogged.
    if (inShortage.exchange(true)) return;
    const auto now = std::chrono::steady_clock::now();
    logged = !everLogged || now - lastLog >= logInterval;
    if (!logged) {
        ++unlogged;
        return;
    }
    const std::string leftOut =
        unlogged == 0 ? std::string() : " (" + std::to_string(unlogged) + " more times since this was last logged)";
    log->write(std::string("[WARNING] Cannot accept a connection: ") + std::strerror(error) + "; trying again every " +
                   std::to_string(retry.count()) + " ms" + leftOut + ".",
               logAddress);
    everLogged = true;
    lastLog = now;
    unlogged = 0;
}

void cAcceptShortage::end() {
    if (!inShortage.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(mutex);
    // Asked again under the lock, because another loop may have ended the episode since the first
    // look.
    if (!inShortage.exchange(false)) return;
    if (logged) log->write("[INFO] Accepting connections again.", logAddress);
}

bool cAcceptShortage::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

} // namespace telvina
