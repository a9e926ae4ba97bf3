// What the client controller shows once the app stops its connection: Cancel keeps the pairing,
// Disconnect forgets it, and neither leaves a promise of a retry that will never come.

#include "ClientFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

class ClientStopping : public ClientFixture {
protected:
    // Pairs, lets the host go away so that the session waits to redial, then stops with `stop`.
    void expectTheCancelledAttemptAfter(const std::function<void(ClientController&)>& stop) {
        auto end = pairAndApprove();
        end->drop();
        ASSERT_TRUE(runUntil([&] {
            return controller->transportDiagnostic().phase == TransportDiagnosticPhase::reconnecting &&
                   clock.pendingSleeps() == 1;
        }));
        const auto waiting = controller->transportDiagnostic();
        ASSERT_EQ(waiting.retryBackoffSeconds, 1);

        stop(*controller);
        const auto stopped = controller->transportDiagnostic();
        EXPECT_EQ(stopped.phase, TransportDiagnosticPhase::cancelled);
        EXPECT_EQ(stopped.failureCode, TransportFailureCode::cancellation);
        EXPECT_EQ(stopped.sanitizedDetail, "The connection attempt was cancelled.");
        EXPECT_FALSE(stopped.retryBackoffSeconds.has_value());
        EXPECT_EQ(stopped.attemptID, waiting.attemptID);
        EXPECT_EQ(stopped.lastSuccessfulConnectionTime, waiting.lastSuccessfulConnectionTime);
        EXPECT_EQ(controller->connectionState(), TransportState::disconnected());

        // Nothing follows: no redial, and the cancelled attempt stays what is shown.
        clock.advance(60s);
        pump(50ms);
        EXPECT_EQ(controller->transportDiagnostic(), stopped);
        EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
        EXPECT_EQ(endpoint->connections().size(), 1u);
    }
};

TEST_F(ClientStopping, CancelShowsTheCancelledAttempt) {
    expectTheCancelledAttemptAfter([](ClientController& c) { c.cancelConnectionAttempt(); });
    EXPECT_TRUE(controller->pairedHost().has_value());
}

TEST_F(ClientStopping, DisconnectShowsTheCancelledAttempt) {
    expectTheCancelledAttemptAfter([](ClientController& c) { c.disconnect(); });
    EXPECT_FALSE(controller->pairedHost().has_value());
}

} // namespace
