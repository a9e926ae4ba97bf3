#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinCore/Transport/TransportRetryPolicy.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

namespace quorlin {

asio::awaitable<void> IrohSession::runClient(TaskHandle self, std::uint64_t epoch,
                                             std::shared_ptr<IrohEndpointing> endpoint,
                                             IrohNodeAddress remoteAddress) {
    const auto posture = diagnosticSnapshot().configuredRelayPosture;
    std::int64_t dialCounter = 0; // dials in a row that had to be made again
    TransportFailureCode failureCode = TransportFailureCode::unknown;
    std::string failureText;

    for (;;) {
        if (self.isCancelled())
            co_return;
        const bool dialing = writeSnapshot(
            [&](TransportDiagnosticSnapshot& s) {
                s.phase = TransportDiagnosticPhase::dialing;
                s.failureCode.reset();
                s.sanitizedDetail.reset();
                s.retryCount = dialCounter;
                s.retryBackoffSeconds.reset();
            },
            epoch);
        if (!dialing || !setState(TransportState::connecting(), epoch))
            co_return;

        std::shared_ptr<IrohStream> stream;
        std::exception_ptr error;
        try {
            CheckedMutex::assertNotHeld();
            stream = co_await endpoint->connect(remoteAddress);
        } catch (...) {
            error = std::current_exception();
        }

        if (stream) {
            if (self.isCancelled()) {
                // Connected after a stop: close it, publish nothing.
                CheckedMutex::assertNotHeld();
                stream->close();
                co_return;
            }
            // The host proved the key this device dialled: direct paths may be looked for.
            stream->allowDirectPaths();
            observePath(*stream, epoch);
            writeSnapshot(
                [](TransportDiagnosticSnapshot& s) {
                    s.phase = TransportDiagnosticPhase::quicConnected;
                    s.retryCount = 0;
                    s.retryBackoffSeconds.reset();
                },
                epoch);
            // The one stream is read on a task of its own, which this task waits for: the client
            // still reads one stream at a time, and a stream detached by a failed write ends its
            // reading at once instead of when the peer gets round to closing it.
            const auto reader = attach(stream, epoch);
            try {
                co_await reader.join();
            } catch (...) {
                co_return; // cancelled
            }
            if (self.isCancelled())
                co_return;
            dialCounter = 1; // a drop starts the count again
            failureCode = TransportFailureCode::transportInterruption;
            failureText = std::string(TransportTexts::interrupted);
        } else {
            if (self.isCancelled())
                co_return;
            const auto failure = TransportFailureMapper::map(error, TransportFailureStage::dial, posture);
            if (!failure.retryable) {
                publishFailure(failure, epoch);
                co_return;
            }
            ++dialCounter;
            failureCode = failure.code;
            failureText = failure.detail;
        }

        const auto wait = TransportRetryPolicy::delay(dialCounter);
        if (!wait) {
            publishFailure(
                {failureCode, std::string(TransportTexts::retriesExhaustedPrefix) + failureText, true},
                epoch);
            co_return;
        }
        const bool waiting = writeSnapshot(
            [&](TransportDiagnosticSnapshot& s) {
                s.phase = TransportDiagnosticPhase::reconnecting;
                s.failureCode = failureCode;
                s.sanitizedDetail = failureText + std::string(TransportTexts::willRetrySuffix);
                s.retryCount = dialCounter;
                s.retryBackoffSeconds = wait->count();
            },
            epoch);
        if (!waiting || !setState(TransportState::connecting(), epoch))
            co_return;
        try {
            CheckedMutex::assertNotHeld();
            co_await sleep_(*wait);
        } catch (...) {
            co_return; // cancelled
        }
    }
}

} // namespace quorlin
