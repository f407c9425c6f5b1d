// SigpipeGuard: a write to a socket whose peer has gone raises SIGPIPE, which would end the host
// application; inside a guard the write fails with EPIPE instead, and the thread is left as it
// was. This program never ignores SIGPIPE, so a signal that got through would end it.
#include "Sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvina {

namespace {

bool isPending(int signal) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

bool isBlocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// Writes to a socket whose peer has closed; the write's errno.
int writeToClosedPeer() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
    ::close(ends[1]);
    const char byte = 'x';
    const int error = ::write(ends[0], &byte, 1) < 0 ? errno : 0;
    ::close(ends[0]);
    return error;
}

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

TEST(SigpipeGuard, WriteToAGonePeerFailsWithoutTheSignalAndTheThreadIsLeftAsItWas) {
    int error = 0;
    {
        platform::SigpipeGuard guard;
        error = writeToClosedPeer();
    }
    EXPECT_EQ(error, EPIPE);
    EXPECT_FALSE(isPending(SIGPIPE));
    EXPECT_FALSE(isBlocked(SIGPIPE));
}

// A SIGPIPE that was pending before the guard belongs to the code that blocked it: it stays.
TEST(SigpipeGuard, LeavesASigpipeThatWasPendingBefore) {
    const sigset_t pipeOnly = sigpipeOnly();
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    {
        platform::SigpipeGuard guard;
        EXPECT_EQ(writeToClosedPeer(), EPIPE);
    }
    EXPECT_TRUE(isPending(SIGPIPE));
    EXPECT_TRUE(isBlocked(SIGPIPE));
    int taken = 0;
    ASSERT_EQ(sigwait(&pipeOnly, &taken), 0);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr), 0);
    EXPECT_FALSE(isPending(SIGPIPE));
}

} // namespace

} // namespace telvina
