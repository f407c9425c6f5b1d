// The session loop with a task of the test's own on a socket pair: a parked task is resumed when
// its socket has something, when its time limit passes first, when its pause is over or when it
// asked to go on at once; then its end comes once.
#include "Waiting.h"
#include "cSessionLoop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace telvina {

using namespace std::chrono_literals;

namespace {

using eWhy = cLoopTask::eWhy;
using st_Next = cLoopTask::st_Next;

// Says what its script says, step by step, then asks for its end; keeps why each step ran.
class cScriptedTask : public cLoopTask {
public:
    cScriptedTask(int socket, std::vector<st_Next> steps) : fd(socket), script(std::move(steps)) {}
    int socket() const override { return fd; }
    st_Next resume(ePool, eWhy why) override {
        std::lock_guard<std::mutex> guard(mutex);
        whys.push_back(why);
        changed.notify_all();
        return whys.size() <= script.size() ? script[whys.size() - 1] : st_Next::end();
    }
    void end() override {
        std::lock_guard<std::mutex> guard(mutex);
        ++ends;
        changed.notify_all();
    }
    // Waits until the task has ended; the reasons of its steps.
    std::vector<eWhy> whysAtEnd() {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, 10s, [this] { return ends > 0; });
        return whys;
    }
    // Waits until count steps have run.
    void waitForSteps(std::size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, 10s, [&] { return whys.size() >= count; });
    }
    int ends = 0; // read after the end only

private:
    const int fd;
    const std::vector<st_Next> script;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<eWhy> whys;
};

TEST(SessionLoop, ParkedTaskGoesOnWhenItsSocketIsReadyItsTimeIsUpOrItsPauseIsOver) {
    using Clock = cLoopTask::Clock;
    struct st_Case {
        const char* name;
        st_Next second;  // what the first step asks for
        bool peerWrites; // the peer sends a byte once the first step has run
        eWhy secondWhy;  // why the second step runs
    };
    const st_Case cases[] = {
        {"parked without a limit, the peer writes", st_Next::parkRead(std::nullopt), true, eWhy::ready},
        {"parked with a limit, the peer writes", st_Next::parkRead(Clock::now() + 60s), true, eWhy::ready},
        {"parked with a limit, the peer is silent", st_Next::parkRead(Clock::now() + 50ms), false, eWhy::timeUp},
        {"parked to write", st_Next::parkWrite(Clock::now() + 60s), false, eWhy::ready},
        {"paused, the peer writes meanwhile", st_Next::pause(Clock::now() + 50ms), true, eWhy::ready},
        {"goes on at once on the waits pool", st_Next::run(cLoopTask::ePool::waits), false, eWhy::ready},
    };
    for (const st_Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        auto task = std::make_shared<cScriptedTask>(ends[0], std::vector<st_Next>{testCase.second});
        ASSERT_TRUE(cSessionLoop::instance().adopt(task));
        if (testCase.peerWrites) {
            task->waitForSteps(1);
            ASSERT_EQ(::write(ends[1], "x", 1), 1);
        }
        EXPECT_EQ(task->whysAtEnd(), (std::vector<eWhy>{eWhy::ready, testCase.secondWhy}));
        EXPECT_TRUE(telvina::test::eventually([] { return cSessionLoop::instance().idle(); }));
        EXPECT_EQ(task->ends, 1);
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

} // namespace

} // namespace telvina
