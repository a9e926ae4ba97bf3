/*
 * Pins the exact banner wording for failed host removal, relay saving, session start and launch at
 * login toggles.
 */
#include "QuorlinHost/Presenters/BannerTexts.hpp"

#include "QuorlinCore/Agent/AgentSessionError.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorlin {
namespace {

TEST(BannerTexts, RemoveAndRelayFailuresWrapTheDescription) {
    EXPECT_EQ(BannerTexts::removeHostFailure("build box", "Permission denied"),
              "Couldn't remove build box: Permission denied");
    // A relay save failure adds a second sentence saying the previous relay stays in use.
    EXPECT_EQ(
        BannerTexts::relaySaveFailure("Read-only file system"),
        "Couldn't save the relay setting: Read-only file system. This computer is still using the previous "
        "relay.");
}

// An AgentSessionError yields its own userFacingMessage, any other std::exception yields its
// what() after a fixed opening, and a non-exception value such as 42 falls back to "unknown
// error".
TEST(BannerTexts, StartFailureUsesAnAgentErrorsOwnMessageElseTheOpening) {
    const auto missing = AgentSessionError::executableNotFound(AgentKind::codex);
    EXPECT_EQ(BannerTexts::startSessionFailure(std::make_exception_ptr(missing)),
              missing.userFacingMessage());
    EXPECT_EQ(BannerTexts::startSessionFailure(std::make_exception_ptr(std::runtime_error("no pty left"))),
              "Couldn't start that session: no pty left");
    EXPECT_EQ(BannerTexts::startSessionFailure(std::make_exception_ptr(42)),
              "Couldn't start that session: unknown error");
}

// The boolean picks "turn on" or "turn off", and a period is added after the reason.
TEST(BannerTexts, ALaunchAtLoginFailureSaysWhichWayItFailed) {
    EXPECT_EQ(BannerTexts::launchAtLoginFailure(true, "the autostart entry could not be written"),
              "Couldn't turn on launch at login: the autostart entry could not be written.");
    EXPECT_EQ(BannerTexts::launchAtLoginFailure(false, "Permission denied"),
              "Couldn't turn off launch at login: Permission denied.");
}

} // namespace
} // namespace quorlin
