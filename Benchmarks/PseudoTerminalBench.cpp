// Output throughput of a terminal: a program floods 100 MiB through PseudoTerminal to its
// output callback, next to a plain blocking read loop on a pseudo-terminal running the same
// program, so the two figures come from the same machine and run.

#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

constexpr std::size_t kFloodBytes = 100 * 1024 * 1024;
const std::vector<std::string> kFloodArguments{"-c", std::to_string(kFloodBytes), "/dev/zero"};
constexpr const char* kFloodProgram = "/usr/bin/head";

void BM_PseudoTerminalToOutputCallback(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable exited;
        bool done = false;
        std::size_t received = 0;
        quorlin::PseudoTerminal terminal;
        terminal.setOnExit([&](std::int32_t) {
            std::lock_guard guard(mutex);
            done = true;
            exited.notify_all();
        });
        // Received chunks are counted on the read thread; the exit follows the last one.
        terminal.start(kFloodProgram, kFloodArguments, std::nullopt, std::nullopt,
                       [&](quorlin::Bytes chunk) { received += chunk.size(); });
        std::unique_lock lock(mutex);
        exited.wait(lock, [&] { return done; });
        if (received != kFloodBytes)
            state.SkipWithError("incomplete output");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFloodBytes));
}

// The same program on a bare pseudo-terminal, read by one blocking loop until the terminal closes.
void BM_PlainReadLoopOnAPseudoTerminal(benchmark::State& state) {
    std::vector<char> buffer(32768);
    for (auto _ : state) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("pty");
        char path[1024] = {};
        ptsname_r(master, path, sizeof path);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, path, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::vector<char*> argv{const_cast<char*>(kFloodProgram)};
        for (const auto& argument : kFloodArguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn(&pid, kFloodProgram, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);

        std::size_t received = 0;
        for (;;) {
            ssize_t n = read(master, buffer.data(), buffer.size());
            if (n > 0) {
                received += static_cast<std::size_t>(n);
                benchmark::DoNotOptimize(buffer.data());
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EIO once the program has closed the terminal
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        if (received != kFloodBytes)
            state.SkipWithError("incomplete output");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFloodBytes));
}

} // namespace

BENCHMARK(BM_PlainReadLoopOnAPseudoTerminal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PseudoTerminalToOutputCallback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
