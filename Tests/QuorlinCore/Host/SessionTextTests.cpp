// What a device and the desktop are told about terminal sessions: a terminal's texts name the
// terminal, never an agent, and a failed start is worded for a person, never by an internal name.

#include "EngineFixture.hpp"

#include "QuorlinCore/Host/StartFailureText.hpp"

#include <cerrno>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// Sets an environment variable for as long as it lives.
class ScopedVariable {
public:
    // Keeps any earlier value before overwriting, so the destructor can restore it, or unset the
    // variable if there was none.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* previous = std::getenv(name))
            previous_ = previous;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the literals passed here do.
    const char* name_;
    std::optional<std::string> previous_;
};

} // namespace

TEST(StartFailureText, WordsEachCaseForAPerson) {
    using Case = PseudoTerminalError::Case;
    struct Row {
        PseudoTerminalError error;
        std::string text;
    };
    // Spawn errors with a path name the program, while spawnFailed(ENOENT) without one falls back
    // to "its program". EMFILE on spawn and ENFILE on open share one wording. For grantFailed, the
    // errno's system description is added in parentheses.
    const Row rows[] = {
        {PseudoTerminalError::spawnFailed(ENOENT, "/nonexistent/shell"),
         "the program /nonexistent/shell wasn't found."},
        {PseudoTerminalError::spawnFailed(EACCES, "/home/ann/tool"),
         "the program /home/ann/tool isn't allowed to run. Check that it is marked as executable."},
        {PseudoTerminalError::spawnFailed(ENOEXEC, "/home/ann/notes.txt"),
         "/home/ann/notes.txt isn't a program this computer can run."},
        {PseudoTerminalError::spawnFailed(EAGAIN, "/bin/bash"),
         "too many programs are running for your user."},
        {PseudoTerminalError::spawnFailed(EMFILE, "/bin/bash"),
         "too many files are open. Close some sessions or programs and try again."},
        {PseudoTerminalError(Case::openFailed, ENFILE),
         "too many files are open. Close some sessions or programs and try again."},
        {PseudoTerminalError(Case::openFailed, ENOSPC),
         "no free terminal is left. The system's limit on terminals has been reached."},
        {PseudoTerminalError::spawnSetupFailed(ENOMEM, "/bin/bash"), "this computer is short of memory."},
        {PseudoTerminalError(Case::grantFailed, EIO),
         "its new terminal couldn't be set up (Input/output error)."},
        {PseudoTerminalError(Case::slaveOpenFailed), "its new terminal couldn't be set up."},
        {PseudoTerminalError::spawnFailed(ENOENT), "its program wasn't found."},
        {PseudoTerminalError(Case::alreadyRunning), "it is still running."},
    };
    for (const auto& row : rows) {
        // Labels any failure with the expected text, so the failing row can be picked out.
        SCOPED_TRACE(row.text);
        // The second check also needs what() to be non-empty, or find would match at position
        // zero.
        const auto text = startFailureReason(row.error);
        EXPECT_EQ(text, row.text);
        // The internal name of the case never shows.
        EXPECT_EQ(text.find(row.error.what()), std::string::npos);
    }
}

// The device is told which program could not start on this computer, in words.
TEST_F(EngineFixture, AShellThatCannotStartIsNamedInWords) {
    pairDevice();
    // Set after pairing and before sessionCreate, so the terminal starts with this SHELL; the old
    // value comes back when the test ends.
    const ScopedVariable shell("SHELL", "/nonexistent/shell");
    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return count<RequestFailure>() == 1; }));
    // The device message is a fixed opening sentence followed by startFailureReason's text.
    EXPECT_EQ(last<RequestFailure>()->message,
              "That session couldn't start on this computer: the program /nonexistent/shell wasn't found.");
}

// A shell whose last command failed ends with that status: the failure names the terminal.
TEST_F(EngineFixture, AFailedTerminalIsReportedAsTheTerminal) {
    pairDevice();
    // /bin/sh runs false, whose status is 1, and then exits on Ctrl-D (\x04), ending with the last
    // command's status.
    const ScopedVariable shell("SHELL", "/bin/sh");
    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    // Waits for a frame, so the shell is running before any input is sent.
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 1 && count<TerminalFrame>() > 0; }));
    sendInput(id, "false\n");
    sendInput(id, "\x04");
    // Returns the first failed AgentEvent from any session; the test creates only one.
    const auto failed = [&]() -> std::optional<AgentEvent> {
        for (const auto& entry : recorder->received()) {
            if (const auto* event = entry.message.get<AgentEvent>();
                event && event->kind == AgentEventKind::failed)
                return *event;
        }
        return std::nullopt;
    };
    // A failed session is notified under the buildFailed kind, which this picks out.
    const auto failure = [&]() -> std::optional<NotificationDescriptor> {
        for (const auto& notification : notifications) {
            if (notification.kind == NotificationKind::buildFailed)
                return notification;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(runUntil([&] { return failed().has_value() && failure().has_value(); }));
    // Both the event and the notification body name the terminal with its exit status, never an
    // agent.
    EXPECT_EQ(failed()->message, "Terminal exited with status 1");
    EXPECT_EQ(failure()->title, "Session failed");
    EXPECT_EQ(failure()->body, "Terminal exited with status 1");
}
