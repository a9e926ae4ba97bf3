/*
 * Checks the loopback transport pieces the session tests build on. AsyncMailbox is an ordered
 * queue whose finish still lets queued items out before the end is reported. LoopbackPipeStream
 * gives two ends whose directions end on their own. LoopbackIrohEndpoint pairs two endpoints so
 * that any dial reaches the counterpart's accept. Each test drives coroutines through IoDriver:
 * settle runs until nothing is ready, and runToEnd finishes everything. The helpers turn text into
 * shared send buffers and received buffers back into text.
 */
#include "IoDriver.hpp"

#include "QuorlinCore/Transport/AsyncMailbox.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"
#include "QuorlinCore/Transport/LoopbackPipeStream.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorlin;
using quorlin::testing::IoDriver;

namespace {

// Wraps text as the immutable shared buffer that send takes.
SharedBytes shared(std::string_view text) {
    return std::make_shared<const Bytes>(toBytes(text));
}

std::string text(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(asText(*bytes)) : "<none>";
}

// Receives from `stream` until the other end finishes, recording each buffer.
asio::awaitable<void> drain(std::shared_ptr<IrohStream> stream, std::vector<std::string>* into) {
    for (;;) {
        auto chunk = co_await stream->receive();
        into->push_back(text(chunk));
        if (!chunk)
            co_return;
    }
}

} // namespace

TEST(AsyncMailboxTest, HandsOutInOrderAndDrainsBeforeReportingTheEnd) {
    IoDriver io;
    AsyncMailbox<int> mailbox;
    mailbox.post(1);
    mailbox.post(2);
    mailbox.finish();
    mailbox.post(3); // after finish: still handed out before the end
    std::vector<std::optional<int>> got;
    io.spawn([&]() -> asio::awaitable<void> {
        // Five reads from three items: the fourth and the fifth both get nullopt, so the end is
        // reported on every later read, not just once.
        for (int i = 0; i < 5; ++i)
            got.push_back(co_await mailbox.next());
    });
    io.runToEnd();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(AsyncMailboxTest, AWaitingReceiverIsWokenByPostFinishOrCancellation) {
    IoDriver io;
    AsyncMailbox<int> mailbox;
    std::vector<std::string> events;
    auto reader = [&]() -> asio::awaitable<void> {
        try {
            auto value = co_await mailbox.next();
            events.push_back(value ? std::to_string(*value) : "end");
        } catch (const boost::system::system_error& error) {
            events.push_back(error.code() == asio::error::operation_aborted ? "aborted" : "error");
        }
    };

    io.spawn(reader);
    io.settle();
    EXPECT_TRUE(events.empty());
    mailbox.post(7);
    io.settle();

    // This reader is cancelled while it waits and records "aborted" from operation_aborted; the 8
    // posted afterwards must go to a later reader.
    auto cancelled = io.spawn(reader);
    io.settle();
    cancelled.cancel();
    io.settle();
    mailbox.post(8); // not lost to the cancelled receiver

    io.spawn(reader);
    io.settle();
    // The reader before this one took the waiting 8 at once; this one waits until finish wakes it
    // with "end".
    io.spawn(reader);
    io.settle();
    mailbox.finish();
    io.runToEnd();
    EXPECT_EQ(events, (std::vector<std::string>{"7", "aborted", "8", "end"}));
}

TEST(LoopbackPipeStreamTest, BuffersArriveInOrderAndEachDirectionEndsOnItsOwn) {
    IoDriver io;
    auto [a, b] = LoopbackPipeStream::pair();
    std::vector<std::string> atB;
    std::vector<std::string> atA;
    io.spawn([a = a]() -> asio::awaitable<void> {
        co_await a->send(shared("one"));
        co_await a->send(shared("two"));
        co_await a->send(shared("three"));
        a->close();
    });
    // All three of a's sends completed with no receiver running, so the pipe buffers them instead
    // of blocking the sender.
    io.settle();
    // b receives after everything was sent; a has closed but can still receive.
    io.spawn([b = b, &atB]() { return drain(b, &atB); });
    io.spawn([a = a, &atA]() { return drain(a, &atA); });
    io.settle();
    EXPECT_EQ(atB, (std::vector<std::string>{"one", "two", "three", "<none>"}));
    // a's drain is still waiting here, because only a's own direction was closed and b has sent
    // nothing yet.
    EXPECT_TRUE(atA.empty());
    io.spawn([b = b]() -> asio::awaitable<void> {
        co_await b->send(shared("back"));
        b->close(); // a receive already waiting ends at once
    });
    io.runToEnd();
    EXPECT_EQ(atA, (std::vector<std::string>{"back", "<none>"}));

    std::vector<TransportPathSelection> reports;
    // The observer is called during registration with the unknown path, before any io runs.
    a->observeSelectedPath([&](const TransportPathSelection& selection) { reports.push_back(selection); });
    EXPECT_EQ(reports, (std::vector<TransportPathSelection>{{SelectedTransportPath::unknown, std::nullopt}}));
}

TEST(LoopbackIrohEndpointTest, ConnectReachesTheCounterpartsAcceptWhateverTheAddress) {
    IoDriver io;
    // Only the host's local address carries the relay URL; the client's has none, and neither
    // lists direct addresses (see the expectations below).
    auto [host, client] = LoopbackIrohEndpoint::pair("host-id", "client-id", "https://relay.example");
    std::vector<IrohNodeAddress> addresses;
    std::vector<std::string> accepted;
    io.spawn([&, host = host, client = client]() -> asio::awaitable<void> {
        addresses.push_back(co_await host->localAddress());
        addresses.push_back(co_await client->localAddress());
        // A named value: g++ 12 miscompiles a braced list inside a co_await expression.
        const IrohNodeAddress elsewhere{"somebody-else", std::nullopt, {"10.0.0.1:1"}};
        // The address names neither endpoint, yet the dial still reaches the host's accept.
        auto dialled = co_await client->connect(elsewhere);
        co_await dialled->send(shared("hello"));
    });
    io.spawn([&, host = host]() -> asio::awaitable<void> {
        auto stream = co_await host->acceptNext();
        if (stream)
            accepted.push_back(text(co_await stream->receive()));
        // close() ends a waiting accept.
        auto after = co_await host->acceptNext();
        accepted.push_back(after ? "stream" : "closed");
    });
    io.settle();
    // The second acceptNext is already waiting, and this close wakes it with no stream, which is
    // recorded as "closed".
    host->close();
    io.runToEnd();
    EXPECT_EQ(addresses, (std::vector<IrohNodeAddress>{{"host-id", "https://relay.example", {}},
                                                       {"client-id", std::nullopt, {}}}));
    EXPECT_EQ(accepted, (std::vector<std::string>{"hello", "closed"}));
}

TEST(LoopbackIrohEndpointTest, StreamsQueuedBeforeCloseAreStillAcceptedAndAGoneCounterpartFailsTheDial) {
    IoDriver io;
    auto pair = LoopbackIrohEndpoint::pair("h", "c", std::nullopt);
    std::vector<std::string> results;
    io.spawn([&, client = pair.client]() -> asio::awaitable<void> {
        const IrohNodeAddress anywhere;
        // This dial completes and queues a stream at the host before the host closes.
        co_await client->connect(anywhere);
    });
    io.settle();
    pair.host->close();
    io.spawn([&, host = pair.host]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            // The first accept still gets the stream queued before close; the second sees the end.
            auto stream = co_await host->acceptNext();
            results.push_back(stream ? "stream" : "closed");
        }
    });
    io.settle();

    // Once the host endpoint is released, a new dial fails with TransportError notConnected
    // instead of completing.
    pair.host.reset();
    io.spawn([&, client = pair.client]() -> asio::awaitable<void> {
        try {
            const IrohNodeAddress anywhere;
            co_await client->connect(anywhere);
            results.push_back("connected");
        } catch (const TransportError& error) {
            results.push_back(error.which() == TransportError::Case::notConnected ? "notConnected" : "other");
        }
    });
    io.runToEnd();
    EXPECT_EQ(results, (std::vector<std::string>{"stream", "closed", "notConnected"}));
}
