#include "QuorlinCore/PTY/ProcessTable.hpp"
#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include "QuorlinCore/PTY/TerminalRecorder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using testing::numberAfter;
using testing::startScript;
using testing::TerminalRecorder;

// A process that exited and was reaped, or waits only for its (new) parent to reap it.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Gone from the process table: ended and reaped by its parent.
bool isReaped(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Polls `condition` until it holds, for at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool runsAsOtherUser(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool isSleep = false;
    bool isOther = false;
    while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0)
            isSleep = line.find("sleep") != std::string::npos;
        if (line.rfind("Uid:", 0) == 0)
            isOther = line.find("65534") != std::string::npos;
    }
    return isSleep && isOther;
}

// Python programs, for what the shell cannot do: raw mode with reads of single bytes, and
// counting interrupts without losing one while a command runs.
void startPython(PseudoTerminal& terminal, TerminalRecorder& recorder, const std::string& code,
                 const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> all{"-c", code};
    all.insert(all.end(), arguments.begin(), arguments.end());
    terminal.start("/usr/bin/python3", all, std::nullopt, std::nullopt, recorder.output());
}

// Reads one byte as a key in raw mode (no signal characters, as editors and the agents' own
// interfaces do), reports it, and stays until it reads one more byte.
const char* const kRawKeyReader = R"(
import os, tty
tty.setraw(0)
os.write(1, b"ready\r\n")
key = os.read(0, 1)
os.write(1, b"got-" + key.hex().encode() + b"\r\n")
os.read(0, 1)
)";

struct InterruptCase {
    const char* name;
    PseudoTerminal::Backing backing;
    bool viaInterruptCall; // interrupt() rather than writing the byte
    bool rawKeyReader;     // else a sleep in raw mode without signal characters
    const char* expectedText;
    std::int32_t expectedCode;
};

// Written, the byte is a key for a program that reads it; interrupt() still signals a local
// program, even one whose terminal does not turn the byte into a signal; the ssh-backed
// terminal only ever passes the byte on.
TEST(PseudoTerminalInterrupt, WritesTheByteAndSignalsOnlyOnAnExplicitInterrupt) {
    const InterruptCase cases[] = {
        {"local write", PseudoTerminal::Backing::local, false, true, "got-03", 0},
        {"local interrupt", PseudoTerminal::Backing::local, true, false, "", 130},
        {"ssh write", PseudoTerminal::Backing::sshClient, false, true, "got-03", 0},
        {"ssh interrupt", PseudoTerminal::Backing::sshClient, true, true, "got-03", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRecorder recorder;
        PseudoTerminal terminal(c.backing);
        recorder.attach(terminal);
        if (c.rawKeyReader) {
            startPython(terminal, recorder, kRawKeyReader);
        } else {
            startScript(terminal, recorder, "stty raw -isig -echo; echo ready; exec sleep 30");
        }
        ASSERT_TRUE(recorder.waitForText("ready"));
        if (c.viaInterruptCall) {
            terminal.interrupt();
        } else {
            terminal.write(std::string_view("\x03"));
        }
        if (c.rawKeyReader) {
            ASSERT_TRUE(recorder.waitForText(c.expectedText)) << recorder.text();
            terminal.write(std::string_view("q"));
        }
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{c.expectedCode}) << recorder.text();
    }
}

// The terminal turns the byte into a signal by itself; a second one from the host would make
// programs that quit hard on a repeated interrupt lose their work.
TEST(PseudoTerminalInterrupt, ControlCInCookedModeInterruptsOnce) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startPython(terminal, recorder, R"(
import os, signal, sys
count = 0
def interrupted(number, frame):
    global count
    count += 1
    os.write(1, b"int-%d\n" % count)
signal.signal(signal.SIGINT, interrupted)
os.write(1, b"ready\n")
line = sys.stdin.readline().strip()
os.write(1, b"line-" + line.encode() + b" count-%d\n" % count)
)");
    ASSERT_TRUE(recorder.waitForText("ready"));
    terminal.write(std::string_view("\x03"));
    ASSERT_TRUE(recorder.waitForText("int-1"));
    // Input is written in order, so any interrupt sent for the byte has arrived before this line.
    terminal.write(std::string_view("done\n"));
    ASSERT_TRUE(recorder.waitForText("line-done"));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_NE(recorder.text().find("line-done count-1"), std::string::npos) << recorder.text();
    EXPECT_EQ(recorder.text().find("int-2"), std::string::npos) << recorder.text();
}

// A Control-C typed behind a large paste that the program never reads cannot reach the
// terminal; it still interrupts the program when the terminal has signal characters on.
TEST(PseudoTerminalInterrupt, ControlCBehindAnUnreadPasteInterruptsWithSignalCharactersOn) {
    std::string paste;
    while (paste.size() < 300 * 1024)
        paste += "pasted line that the program never reads\n";

    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startScript(terminal, recorder, "echo ready; exec sleep 30");
    ASSERT_TRUE(recorder.waitForText("ready"));
    terminal.write(std::string_view(paste));
    terminal.write(std::string_view("\x03"));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{130});
}

// Without signal characters the byte is a key: it waits behind the paste, as on any terminal,
// and reaches the program, in order, once the program reads.
TEST(PseudoTerminalInterrupt, ControlCBehindAnUnreadPasteWaitsInRawMode) {
    std::string paste;
    while (paste.size() < 300 * 1024)
        paste += "pasted line that the program reads late\n";
    const auto flag =
        std::filesystem::temp_directory_path() / ("quorlin-read-now-" + std::to_string(::getpid()));
    std::filesystem::remove(flag);

    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startPython(terminal, recorder, R"(
import os, sys, time, tty
tty.setraw(0)
os.write(1, b"ready\r\n")
while not os.path.exists(sys.argv[1]):
    time.sleep(0.01)
total = 0
while True:
    data = os.read(0, 65536)
    total += len(data)
    if data.endswith(b"\x03"):
        break
os.write(1, b"got-%d\r\n" % total)
os.read(0, 1)
)",
                {flag.string()});
    ASSERT_TRUE(recorder.waitForText("ready"));
    terminal.write(std::string_view(paste));
    terminal.write(std::string_view("\x03"));
    // Time for the writer to find the program not reading with the byte queued behind the paste.
    std::this_thread::sleep_for(300ms);
    std::ofstream(flag).put('1');
    const std::string expected = "got-" + std::to_string(paste.size() + 1);
    ASSERT_TRUE(recorder.waitForText(expected)) << recorder.text().substr(0, 200);
    terminal.write(std::string_view("q"));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{0});
    std::filesystem::remove(flag);
}

TEST(PseudoTerminalInterrupt, ControlCInterruptsASleepInAnInteractiveShell) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    terminal.start("/bin/bash", {"--norc", "--noprofile", "-i"}, std::nullopt, std::nullopt,
                   recorder.output());
    // The typed line is echoed as typed; only the command's output joins the two halves.
    terminal.write(std::string_view("echo sle\"\"eping-$$; sleep 30\n"));
    ASSERT_TRUE(eventually([&] {
        const auto text = recorder.text();
        const auto at = text.find("sleeping-");
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    }));
    // The interrupt is typed once the sleep runs, as a person would see it hang.
    const pid_t shell = numberAfter(recorder.text(), "sleeping-");
    ASSERT_TRUE(eventually([&] {
        for (const auto& process : processTable::processes(shell)) {
            std::ifstream comm("/proc/" + std::to_string(process.pid) + "/comm");
            std::string name;
            if (process.pid != shell && std::getline(comm, name) && name == "sleep")
                return true;
        }
        return false;
    }));
    terminal.write(std::string_view("\x03"));
    terminal.write(std::string_view("echo code-$?\n"));
    ASSERT_TRUE(recorder.waitForText("code-130")) << recorder.text();
    terminal.write(std::string_view("exit 4\n"));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{4});
}

struct StopCase {
    const char* name;
    const char* script;
    std::int32_t expectedCode;
};

TEST(PseudoTerminalStop, ReturnsAtOnceAndEndsTheWholeSession) {
    const StopCase cases[] = {
        {"hang-up ends it", "sleep 60 & echo bg=$!; echo ready; exec sleep 60", 129},
        {"handles the signal itself",
         "trap 'exit 7' HUP TERM; echo bg=0; echo ready; while :; do sleep 0.05; done", 7},
        {"ignores hang-up and terminate",
         "trap '' HUP TERM; sleep 60 & echo bg=$!; echo ready; exec sleep 60", 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRecorder recorder;
        PseudoTerminal terminal;
        terminal.setGracefulExitTimeout(300ms);
        recorder.attach(terminal);
        startScript(terminal, recorder, c.script);
        ASSERT_TRUE(recorder.waitForText("ready"));
        pid_t background = numberAfter(recorder.text(), "bg=");

        terminal.stop();
        if (c.expectedCode == 137) {
            // The program outlives the grace period, so the stop cannot have waited for it.
            EXPECT_TRUE(terminal.isRunning());
            EXPECT_TRUE(recorder.exits().empty());
        }
        terminal.stop(); // a second request changes nothing
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{c.expectedCode});
        EXPECT_FALSE(terminal.isRunning());
        if (background > 0) {
            EXPECT_TRUE(hasEnded(background));
        }
    }
}

TEST(PseudoTerminalStop, BlockingFormReturnsAfterTheExit) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startScript(terminal, recorder, "echo ready; exec sleep 60");
    ASSERT_TRUE(recorder.waitForText("ready"));
    terminal.stopAndWait();
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{129});
    EXPECT_FALSE(terminal.isRunning());
}

TEST(PseudoTerminalStop, BlockingFormFromAnOutputCallbackDoesNotWaitForItself) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    auto record = recorder.output();
    bool stopped = false;
    std::chrono::steady_clock::duration stopTook{};
    terminal.start("/bin/sh", {"-c", "echo ready; exec sleep 60"}, std::nullopt, std::nullopt,
                   [&](Bytes chunk) {
                       record(chunk);
                       if (!stopped && recorder.text().find("ready") != std::string::npos) {
                           stopped = true;
                           auto began = std::chrono::steady_clock::now();
                           terminal.stopAndWait();
                           stopTook = std::chrono::steady_clock::now() - began;
                       }
                   });
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{129});
    // Waiting here would have held the exit back for the whole caller wait (5 seconds).
    EXPECT_LT(stopTook, 2s);
}

// Both ignore hang-up and terminate, so they outlive the grace period that a destruction
// waiting for the stop would have spent.
TEST(PseudoTerminalStop, DestroyingTheTerminalReturnsAtOnceAndEndsTheSessionWithoutReportingTheExit) {
    TerminalRecorder recorder;
    pid_t leader = 0;
    pid_t background = 0;
    {
        PseudoTerminal terminal;
        terminal.setGracefulExitTimeout(1s);
        recorder.attach(terminal);
        startScript(terminal, recorder,
                    "trap '' HUP TERM; sleep 60 & echo bg=$!; echo pid=$$; exec sleep 60");
        ASSERT_TRUE(recorder.waitForText("pid="));
        ASSERT_TRUE(recorder.waitForText("\n"));
        leader = numberAfter(recorder.text(), "pid=");
        background = numberAfter(recorder.text(), "bg=");
    }
    EXPECT_FALSE(hasEnded(leader));
    ASSERT_TRUE(eventually([&] { return isReaped(leader) && hasEnded(background); }));
    EXPECT_TRUE(recorder.exits().empty());
}

// A stop asked for before the destruction goes on, and its end is reported once, as the owner
// that asked for it expects.
TEST(PseudoTerminalStop, DestroyingAfterAStopReturnsAtOnceAndStillReportsTheExitOnce) {
    TerminalRecorder recorder;
    pid_t leader = 0;
    {
        PseudoTerminal terminal;
        terminal.setGracefulExitTimeout(1s);
        recorder.attach(terminal);
        startScript(terminal, recorder, "trap '' HUP TERM; echo pid=$$; exec sleep 60");
        ASSERT_TRUE(recorder.waitForText("pid="));
        ASSERT_TRUE(recorder.waitForText("\n"));
        leader = numberAfter(recorder.text(), "pid=");
        terminal.stop();
    }
    EXPECT_FALSE(hasEnded(leader));
    EXPECT_TRUE(recorder.exits().empty());
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{137});
    ASSERT_TRUE(eventually([&] { return isReaped(leader); }));
    EXPECT_EQ(recorder.exits().size(), 1u);
}

// Processes of another user in the session are neither waited for nor signalled.
TEST(PseudoTerminalStop, LeavesOtherUsersProcessesAlone) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    terminal.setGracefulExitTimeout(200ms);
    recorder.attach(terminal);
    // The other user's process ignores hang-up and terminate, so only a kill of ours could end it.
    startScript(
        terminal, recorder,
        "trap '' HUP TERM; setpriv --reuid=65534 --regid=65534 --clear-groups sleep 30 & echo other=$!; "
        "trap - HUP TERM; echo ready; exec sleep 60");
    ASSERT_TRUE(recorder.waitForText("ready"));
    pid_t other = numberAfter(recorder.text(), "other=");
    ASSERT_GT(other, 0);
    // A process seen before it switched users would be followed (and never end), as the
    // stop procedure means to; this test is about one that was another user's all along.
    ASSERT_TRUE(eventually([&] { return runsAsOtherUser(other); }));
    terminal.stop();
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{129});
    EXPECT_FALSE(hasEnded(other));
    ::kill(other, SIGKILL);
}

} // namespace
} // namespace quorlin

namespace quorlin {
namespace {

// Input that still waits for a program when its stop is asked for is dropped, and input written
// afterwards is refused: a program that ignores hang-up and terminate and reads only from then on
// finds what the terminal itself held and nothing more.
TEST(PseudoTerminalStop, InputWaitingAtTheStopIsDroppedAndLaterInputRefused) {
    char pattern[] = "/tmp/quorlin-input-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto go = folder / "go";
    const auto taken = folder / "taken";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    constexpr std::size_t pasted = 128 * 1024;

    TerminalRecorder recorder;
    PseudoTerminal terminal;
    terminal.setGracefulExitTimeout(300ms);
    recorder.attach(terminal);
    startScript(terminal, recorder,
                "trap '' HUP TERM; stty raw -echo; echo ready; read line < " + go.string() +
                    "; exec head -c " + std::to_string(pasted + 4096) + " > " + taken.string());
    ASSERT_TRUE(recorder.waitForText("ready"));
    // More than the terminal holds: the rest waits for the terminal's writer.
    terminal.write(std::string(pasted, 'x'));
    terminal.stop();
    terminal.write(std::string(4096, 'y'));
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{137});

    std::ifstream in(taken, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find('y'), std::string::npos);
    EXPECT_LT(text.size(), pasted / 2)
        << "the program took " << text.size() << " of " << pasted << " bytes after its stop";
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quorlin

namespace quorlin {
namespace {

// The system call a thread of this process waits in ("write", "futex", ...), or none while it
// runs or is unknown.
std::optional<long> waitingIn(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    if (!(in >> number) || number < 0)
        return std::nullopt;
    return number;
}

// The threads of this process with this name.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return found;
}

// Sets or clears O_NONBLOCK on every pseudo-terminal master this process holds.
void setMastersNonBlocking(bool on) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) != "/dev/ptmx")
            continue;
        const int number = std::stoi(fd.path().filename().string());
        const int flags = ::fcntl(number, F_GETFL);
        if (flags >= 0)
            ::fcntl(number, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
}

// Once a stop has returned, no input reaches the program: a chunk the terminal's writer is
// writing when the stop comes is finished before the stop returns. The writer is held inside its
// write by a terminal made to block (it never does otherwise) and a program that stopped reading;
// the stop must then wait for it rather than return while the chunk still goes in.
TEST(PseudoTerminalStop, AStopDoesNotReturnWhileAChunkOfInputIsBeingWritten) {
    char pattern[] = "/tmp/quorlin-input-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto first = folder / "first";
    const auto rest = folder / "rest";
    ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(rest.c_str(), 0600), 0);

    TerminalRecorder recorder;
    PseudoTerminal terminal;
    terminal.setGracefulExitTimeout(300ms);
    recorder.attach(terminal);
    startScript(terminal, recorder,
                "trap '' HUP TERM; stty raw -echo; echo ready; read line < " + first.string() +
                    "; head -c 100000 > /dev/null; read line < " + rest.string() + "; exec cat > /dev/null");
    ASSERT_TRUE(recorder.waitForText("ready"));
    // More than the terminal holds: the writer takes the rest and waits for room.
    terminal.write(std::string(512 * 1024, 'x'));
    ASSERT_TRUE(eventually([] {
        const auto writers = threadsNamed("quorlin.pty.wr");
        return !writers.empty() &&
               (waitingIn(writers.front()) == SYS_poll || waitingIn(writers.front()) == SYS_ppoll);
    }));
    // The program takes a little and stops reading: the writer, woken, now waits inside write.
    setMastersNonBlocking(false);
    std::ofstream(first) << "go\n";
    ASSERT_TRUE(eventually([] {
        const auto writers = threadsNamed("quorlin.pty.wr");
        return !writers.empty() && waitingIn(writers.front()) == SYS_write;
    }));

    std::atomic<pid_t> stopper{0};
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
        stopper = static_cast<pid_t>(::syscall(SYS_gettid));
        terminal.stop();
        returned = true;
    });
    // Either the stop returned, or it waits for the write's lock.
    ASSERT_TRUE(eventually([&] { return returned || (stopper && waitingIn(stopper) == SYS_futex); }));
    EXPECT_FALSE(returned.load()) << "the stop returned while a chunk of input was still being written";

    setMastersNonBlocking(true);
    std::ofstream(rest) << "go\n";
    stopping.join();
    ASSERT_TRUE(recorder.waitForExit());
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quorlin
