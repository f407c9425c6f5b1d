// The descriptors the seam makes carry the flags their callers count on: close-on-exec always,
// non-blocking where asked; and the wake descriptor is readable from a wake until it is drained.
#include "OsSockets.h"
#include "cWakeDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace telvina {

namespace {

// Both flag helpers need a valid descriptor: on a bad one fcntl gives -1, which has all bits set,
// and they would answer true.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool readable(int fd) {
    pollfd polled{fd, POLLIN, 0};
    // A timeout of 0 asks for the state at this moment and does not wait.
    return ::poll(&polled, 1, 0) == 1;
}

// A loopback listener on a port the system picks, and a client connected to it.
struct Connected {
    int listening = os::openSocket(AF_INET, SOCK_STREAM, os::eBlocking::nonBlocking);
    // The client blocks, so connect returns with the connection established, ready for a test to
    // accept from the non-blocking listener.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    Connected() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listening, 4), 0);
        // The bind left the port 0, so the system's choice is read back into address before the
        // client connects to it.
        EXPECT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ~Connected() {
        ::close(client);
        ::close(listening);
    }
};

struct FlagsCase {
    const char* what;
    int fd;
    bool wantNonBlocking;
};

TEST(OsSockets, EveryDescriptorIsCloseOnExecAndNonBlockingWhereAsked) {
    Connected connected;
    const int accepted = os::acceptConnection(connected.listening);
    // The one case that must stay blocking, which shows that the flag follows the request.
    const int blocking = os::openSocket(AF_INET, SOCK_DGRAM, os::eBlocking::blocking);
    int pipe[2] = {-1, -1};
    ASSERT_TRUE(os::openPipe(pipe));
    const FlagsCase cases[] = {
        {"a listening socket", connected.listening, true},
        {"an accepted connection", accepted, true},
        {"a blocking socket", blocking, false},
        {"a pipe's read end", pipe[0], true},
        {"a pipe's write end", pipe[1], true},
    };
    for (const FlagsCase& c : cases) {
        ASSERT_GE(c.fd, 0) << c.what;
        EXPECT_TRUE(closeOnExec(c.fd)) << c.what;
        EXPECT_EQ(nonBlocking(c.fd), c.wantNonBlocking) << c.what;
    }
    // The listening socket is left out because the destructor of connected closes it.
    for (int fd : {accepted, blocking, pipe[0], pipe[1]}) ::close(fd);
}

TEST(OsSockets, AnAcceptWithNoConnectionWaitingIsThePeersFailureNotTheListeners) {
    Connected connected;
    const int first = os::acceptConnection(connected.listening);
    ASSERT_GE(first, 0);
    ::close(first);
    // The only connection was taken above, so this accept finds none and, the listener being
    // non-blocking, fails at once instead of hanging.
    EXPECT_LT(os::acceptConnection(connected.listening), 0);
    EXPECT_TRUE(os::isPeerAcceptFailure(errno)) << errno;
    // Running out of descriptors or holding a bad one is this process's own trouble and must not
    // be put down to the peer.
    EXPECT_FALSE(os::isPeerAcceptFailure(EMFILE));
    EXPECT_FALSE(os::isPeerAcceptFailure(EBADF));
}

TEST(WakeDescriptor, ReadableFromTheFirstWakeUntilDrainedHoweverManyWakesCame) {
    cWakeDescriptor wake;
    ASSERT_TRUE(wake.ready());
    EXPECT_TRUE(closeOnExec(wake.fd()));
    EXPECT_FALSE(readable(wake.fd()));
    // Three wakes are followed by a single drain: it must take them all, or the descriptor would
    // still be readable.
    for (int times = 0; times < 3; ++times) wake.wake();
    EXPECT_TRUE(readable(wake.fd()));
    wake.drain();
    EXPECT_FALSE(readable(wake.fd()));
    wake.drain(); // with nothing to take, drain returns at once
    wake.wake();
    EXPECT_TRUE(readable(wake.fd()));

    // The last wake is still undrained, so the new object must take over the descriptor with its
    // pending wake, and the source must no longer report ready.
    cWakeDescriptor moved(std::move(wake));
    EXPECT_FALSE(wake.ready());
    EXPECT_TRUE(readable(moved.fd()));
}

} // namespace

} // namespace telvina
