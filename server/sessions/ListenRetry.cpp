/*
 * Builds one message about a port that cannot listen and sends it to the log and to standard
 * output; waiting and trying again are the caller's part.
 */
#include "ListenRetry.h"

#include "Log.h"

namespace telvina {

void reportListenRetry(LogWriter& log, const std::string& logAddress, const std::string& portName,
                       const std::string& port, const std::string& reason) {
    const std::string message = "Server cannot listen on " + portName + " " + port + " (" + reason + "); retry in " +
                                std::to_string(listenRetryDelay.count()) + " seconds.";
    log.write("[ERROR] " + message, logAddress);
    printMessage(message + "\n");
}

} // namespace telvina
