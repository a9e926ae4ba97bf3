// Stopping the host does not wait for file, git or statistics work: queued requests are dropped,
// the programs still running are killed, and nothing is left behind.

#include "EngineFixture.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// A `git` first on PATH that notes its process id and then hangs (as the same process).
class HangingGit : public EngineFixture {
protected:
    void SetUp() override {
        tools = home.path() / "tools";
        std::filesystem::create_directories(tools);
        const auto script = tools / "git";
        std::ofstream(script) << "#!/bin/sh\necho $$ >> '" << (tools / "started").string()
                              << "'\nexec sleep 600\n";
        ::chmod(script.c_str(), 0755);
        if (const char* path = std::getenv("PATH"))
            previousPath = path;
        ::setenv("PATH", (tools.string() + ":" + previousPath.value_or("/usr/bin:/bin")).c_str(), 1);
        EngineFixture::SetUp();
    }

    void TearDown() override {
        EngineFixture::TearDown();
        if (previousPath)
            ::setenv("PATH", previousPath->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // The process ids of the hanging gits started so far.
    std::vector<pid_t> started() const {
        std::vector<pid_t> pids;
        std::ifstream file(tools / "started");
        for (pid_t pid = 0; file >> pid;)
            pids.push_back(pid);
        return pids;
    }

    std::filesystem::path tools;
    std::optional<std::string> previousPath;
};

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

TEST_F(HangingGit, StopAndReleaseNeitherWaitForRequestsNorLeaveTheirPrograms) {
    pairDevice();
    for (int i = 0; i < 8; ++i)
        device->send(QuorlinMessage::gitStatusRequest({home.path().string()}));
    // Four workers, each held by a git that hangs; four requests wait in the queue.
    ASSERT_TRUE(runUntil([&] { return started().size() == 4; }));
    pump(200ms);
    ASSERT_EQ(started().size(), 4u);

    const auto before = Clock::now();
    controller->stop();
    controller.reset();
    const auto took = Clock::now() - before;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Every git that ran is killed and reaped; none of the queued requests starts another.
    const auto pids = started();
    EXPECT_TRUE(runUntil([&] { return std::all_of(pids.begin(), pids.end(), gone); }, 10s));
    pump(300ms);
    EXPECT_EQ(started().size(), 4u);
    EXPECT_EQ(count<GitStatus>() + count<RequestFailure>(), 0u);
}

namespace {

// An idle host runs no request threads: they start with the jobs that need them, up to the
// limit, and every job runs.
TEST(RequestWorkers, StartThreadsOnlyForTheJobsThatNeedThem) {
    RequestWorkers workers(3);
    EXPECT_EQ(workers.threads(), 0u);

    // Shared with the jobs, which may still be leaving their threads when the test ends.
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::vector<int> ran;
    };
    const auto log = std::make_shared<Log>();
    const auto job = [log](int n, bool blocks) {
        return [log, n, blocks](const BoundedProcess::StopSignal&) {
            std::unique_lock guard(log->mutex);
            log->ran.push_back(n);
            log->changed.notify_all();
            if (blocks)
                log->changed.wait(guard, [&] { return log->release; });
        };
    };
    const auto ranCount = [&](std::size_t n) {
        std::unique_lock guard(log->mutex);
        return log->changed.wait_for(guard, 10s, [&] { return log->ran.size() >= n; });
    };
    const auto allReturned = [&] {
        for (int i = 0; i < 2000 && workers.pending() > 0; ++i)
            std::this_thread::sleep_for(5ms);
        return workers.pending() == 0;
    };

    workers.post(job(1, false));
    ASSERT_TRUE(ranCount(1));
    // One thread did it; a job that comes when it is free again needs no other.
    ASSERT_TRUE(allReturned());
    workers.post(job(2, false));
    ASSERT_TRUE(ranCount(2));
    EXPECT_EQ(workers.threads(), 1u);

    // Jobs that hold their threads make new ones, up to the limit.
    for (int n = 3; n <= 7; ++n)
        workers.post(job(n, true));
    ASSERT_TRUE(ranCount(5));
    EXPECT_EQ(workers.threads(), 3u);
    {
        std::lock_guard guard(log->mutex);
        log->release = true;
        log->changed.notify_all();
    }
    ASSERT_TRUE(ranCount(7));
    EXPECT_TRUE(allReturned());
    EXPECT_EQ(workers.threads(), 3u);
    std::lock_guard guard(log->mutex);
    std::sort(log->ran.begin(), log->ran.end());
    EXPECT_EQ(log->ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

} // namespace
