// Small support functions of the plug-in: deadlines and sleeping, and the mapping of system error
// numbers to the plug-in's error numbers.
// All functions are reentrant and may be called from any thread.
#pragma once

#include <ctime>

namespace telvina {

// Absolute deadline (wall clock, as used by timed condition waits): now plus the seconds.
// A negative or non-numeric duration gives "now"; one beyond about 31 years (infinity included)
// counts as 31 years.
timespec createTimeout(float seconds);

// Sleeps for the seconds; zero, negative or non-numeric durations do not sleep; the longest
// sleep is that of createTimeout.
void fsleep(double seconds);

// Plug-in error number of a system error number ("errno" values); 0 stays 0, unlisted ones are 2400.
int ReadERRNO(int number);

} // namespace telvina
