// The TLS library's queued errors as log text.
//
// The queue is per thread, so the function reads the calling thread's errors only; any thread.
#pragma once

#include <string>

namespace telvina {

// Every queued TLS library error of this thread, oldest first, as one text ("; " between them),
// each with the detail the library gave, escaped like outside text so that none of it can end a
// log line; the queue is left empty. Empty when nothing was queued.
std::string queuedTlsErrors();

} // namespace telvina
