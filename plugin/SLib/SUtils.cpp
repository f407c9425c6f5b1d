#include "SUtils.h"

#include "SErrors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/time.h>

namespace telvina {

namespace {

constexpr long kNanosPerSecond = 1000000000L;
// The longest duration taken (about 31 years): a longer or infinite one stands for "for ever" and
// must still give a deadline that time_t holds, not one that wraps into the past.
constexpr double kLongestSeconds = 1e9;

// Splits a duration into whole seconds and a fraction; non-numeric or negative input becomes 0.
void splitSeconds(double seconds, time_t& whole, double& fraction) {
    if (!(seconds > 0)) {
        whole = 0;
        fraction = 0;
        return;
    }
    seconds = std::min(seconds, kLongestSeconds);
    double integral = 0;
    fraction = std::modf(seconds, &integral);
    whole = static_cast<time_t>(integral);
}

} // namespace

timespec createTimeout(float seconds) {
    time_t whole = 0;
    double fraction = 0;
    splitSeconds(seconds, whole, fraction);

    timeval now{};
    gettimeofday(&now, nullptr);
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + whole;
    deadline.tv_nsec = now.tv_usec * 1000L + static_cast<long>(fraction * kNanosPerSecond);
    if (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_nsec -= kNanosPerSecond;
        deadline.tv_sec += 1;
    }
    return deadline;
}

void fsleep(double seconds) {
    time_t whole = 0;
    double fraction = 0;
    splitSeconds(seconds, whole, fraction);
    timespec remaining{whole, static_cast<long>(fraction * kNanosPerSecond)};
    // A signal must not cut the pause short.
    while ((remaining.tv_sec > 0 || remaining.tv_nsec > 0) && nanosleep(&remaining, &remaining) != 0 &&
           errno == EINTR) {
    }
}

int ReadERRNO(int number) { return SystemError(number); }

} // namespace telvina
