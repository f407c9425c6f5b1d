// Small support functions of the plug-in: deadlines and sleeping, the mapping of system error
// numbers to the plug-in's error numbers, and look-ups in tables of C strings.
// All functions are reentrant and may be called from any thread.
#pragma once

#include <ctime>

// Absolute deadline (wall clock, as used by timed condition waits): now plus the seconds.
// A negative or non-numeric duration gives "now"; one beyond about 31 years (infinity included)
// counts as 31 years.
timespec createTimeout(float seconds);

// Sleeps for the seconds; zero, negative or non-numeric durations do not sleep; the longest
// sleep is that of createTimeout.
void fsleep(double seconds);

// Plug-in error number of a system error number ("errno" values); 0 stays 0, unlisted ones are 2400.
int ReadERRNO(int number);

// Maps a number by its kind: kinds 0 and 1 are system errors (ReadERRNO), kinds 2 and 3 give 0,
// any other kind returns the number unchanged.
int GetSError(int kind, int number);

// Index of the first entry that is a prefix of the text (an empty entry matches any text), or -1.
// -1 also when the text or the array is null or the count is not positive. Null entries never match.
int MatchPrefixInArray(const char* text, const char* const* array, int count);

// Index of the first entry equal to the string (exact, case-sensitive), or -1.
// -1 also when the string or the array is null.
int MatchStringInArray(const char* string, const char* const* array, int count);
