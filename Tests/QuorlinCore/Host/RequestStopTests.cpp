// Stopping the host does not wait for file, git or statistics work: queued requests are dropped,
// the programs still running are killed, and nothing is left behind.

#include "EngineFixture.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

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
