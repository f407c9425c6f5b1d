// The process's limit of open descriptors: every client connection and every phone exchange
// takes one.
#pragma once

namespace telvina {

// Raises the soft limit to the hard limit; returns the soft limit in force afterwards (-1 when it
// cannot be read).
long raiseDescriptorLimit();

} // namespace telvina
