// Frames that a sender gives to its stream itself, on its own thread, when nothing is queued
// before them; and that the queue, its order and its push-back hold around them.

#include "HostSessionFixture.hpp"

#include "QuorlinCore/Transport/TransportError.hpp"

#include <boost/asio/post.hpp>

#include <thread>

using namespace quorlin;
using namespace quorlin::testing;

namespace {

// A stream that takes bytes at once and says it took them only when the test lets it
// (`complete`): what the session hands it, on which threads, and what its write task sends.
class HandOverStream final : public IrohStream {
public:
    bool sendsAtOnce() const override { return true; }
    void sendNow(SharedBytes bytes, asio::any_io_executor executor, std::function<void(bool)> done) override {
        std::lock_guard guard(mutex_);
        written_.insert(written_.end(), bytes->begin(), bytes->end());
        threads_.push_back(std::this_thread::get_id());
        pending_.push_back({std::move(executor), std::move(done)});
    }
    asio::awaitable<void> send(SharedBytes bytes) override {
        std::lock_guard guard(mutex_);
        written_.insert(written_.end(), bytes->begin(), bytes->end());
        ++sends_;
        co_return;
    }
    asio::awaitable<std::optional<Bytes>> receive() override { co_return co_await incoming.next(); }
    void close() override {
        closed = true;
        incoming.finish();
    }
    void abandon() override {
        abandoned = true;
        close();
    }

    // Says the oldest hand-over was taken (or failed); false when none waits.
    bool complete(bool taken = true) {
        Pending next;
        {
            std::lock_guard guard(mutex_);
            if (pending_.empty())
                return false;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        asio::post(next.executor, [done = std::move(next.done), taken] { done(taken); });
        return true;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard guard(mutex_);
        return threads_;
    }
    std::vector<QuorlinMessage> messages(const SessionCipher& cipher) const {
        Bytes written;
        {
            std::lock_guard guard(mutex_);
            written = written_;
        }
        std::vector<QuorlinMessage> out;
        for (const auto& payload : MessageFraming::deframe(written))
            out.push_back(MessageCodec::decodeFrame(payload, &cipher).message);
        return out;
    }
    int sends() const {
        std::lock_guard guard(mutex_);
        return sends_;
    }

    AsyncMailbox<Bytes> incoming;
    std::atomic<bool> closed{false};
    std::atomic<bool> abandoned{false};

private:
    struct Pending {
        asio::any_io_executor executor;
        std::function<void(bool)> done;
    };
    mutable std::mutex mutex_;
    Bytes written_;
    std::vector<std::thread::id> threads_;
    std::deque<Pending> pending_;
    int sends_ = 0;
};

class HandOverTest : public HostSessionTest {
protected:
    // Starts the host with one approved device on a HandOverStream.
    void connect() {
        start();
        acceptProven(stream);
    }

    // Says every hand-over was taken, and lets the write task run, until nothing is left.
    void completeAll() {
        do
            io.settle();
        while (stream->complete());
        io.settle();
    }

    std::shared_ptr<HandOverStream> stream = std::make_shared<HandOverStream>();
};

} // namespace

// The sender's thread gives the first frame to the stream before send() returns, with the
// session's executor not running at all; what it sends meanwhile queues behind it and follows
// in order, each small frame handed over in turn where the stream said it took the one before,
// with no write task woken for them; an idle stream takes the next frame at once again.
TEST_F(HandOverTest, AFrameWithNothingBeforeItGoesToTheStreamOnTheSendersThreadAndTheRestFollowInOrder) {
    connect();
    std::vector<QuorlinMessage> sent;
    for (int i = 0; i < 3; ++i)
        sent.push_back(terminalBytes(100 + i));
    std::thread::id senderThread;
    std::thread sender([&] {
        senderThread = std::this_thread::get_id();
        for (const auto& message : sent)
            host->send(message);
    });
    sender.join();
    ASSERT_EQ(stream->threads(), std::vector{senderThread});
    EXPECT_EQ(stream->messages(keys.deviceCipher), std::vector{sent[0]});

    io.settle(); // nothing moves before the stream has taken the first frame
    EXPECT_EQ(stream->messages(keys.deviceCipher), std::vector{sent[0]});
    ASSERT_TRUE(stream->complete());
    io.settle(); // the second goes to the stream as the first is taken, the third waits for it
    EXPECT_EQ(stream->messages(keys.deviceCipher), (std::vector{sent[0], sent[1]}));
    completeAll();
    EXPECT_EQ(stream->messages(keys.deviceCipher), sent);
    EXPECT_EQ(stream->sends(), 0);
    EXPECT_EQ(stream->threads().size(), 3u);

    sent.push_back(sessionList());
    host->send(sent.back());
    EXPECT_EQ(stream->threads().size(), 4u);
    EXPECT_EQ(stream->messages(keys.deviceCipher), sent);
    completeAll();
    EXPECT_FALSE(host->isBacklogged());
}

// A frame handed over counts against the stream's memory until the stream has taken it: the
// push-back starts and ends as with the write task, and every frame arrives once, in order.
TEST_F(HandOverTest, AFrameHandedOverCountsAsBacklogUntilTheStreamTakesIt) {
    connect();
    auto drained = std::make_shared<std::atomic<int>>(0);
    host->setOnBacklogDrained([drained] { ++*drained; });
    std::vector<QuorlinMessage> sent;
    do {
        sent.push_back(terminalBytes(150 * 1024)); // one slice or less once sealed
    } while (host->sendReportingBacklog(sent.back()) == IrohSession::Backlog::belowHighWater);
    EXPECT_EQ(stream->threads().size(), 1u);
    io.settle();
    EXPECT_TRUE(host->isBacklogged());
    EXPECT_EQ(drained->load(), 0);
    completeAll();
    EXPECT_EQ(drained->load(), 1);
    EXPECT_FALSE(host->isBacklogged());
    EXPECT_EQ(stream->messages(keys.deviceCipher), sent);
}

// A hand-over the stream could not take loses the stream as a failed write does; later sends
// find no stream.
TEST_F(HandOverTest, AHandOverThatFailsAbandonsTheStream) {
    connect();
    host->send(sessionList());
    ASSERT_TRUE(stream->complete(false));
    io.settle();
    EXPECT_TRUE(stream->abandoned.load());
    EXPECT_EQ(events->states().back(), TransportState::disconnected());
    EXPECT_THROW(host->send(sessionList()), TransportError);
}
