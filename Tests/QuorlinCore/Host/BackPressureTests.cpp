// A flood of terminal output, or of a WebSocket service's messages, to a device that reads
// slowly, over the live QUIC transport on 127.0.0.1: the program or the service is held back
// instead of the device being cut off, everything arrives in order, the host's memory stays
// bounded, and another session stays responsive meanwhile.

#include "EngineFixture.hpp"

#include "Support/WebTestServer.hpp"

#include <atomic>
#include <malloc.h>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// The program's output: the numbers 1 to this, one per line, about 200 MiB through a terminal
// (which ends each line with "\r\n"); a tenth of it under the sanitizers, which slow every byte.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORLIN_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORLIN_SANITIZED
#endif
#ifdef QUORLIN_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif
#ifdef QUORLIN_SANITIZED
constexpr long lastNumber = 2'400'000;
#else
constexpr long lastNumber = 22'000'000;
#endif
// How fast the device takes terminal bytes: well below what the host can send.
constexpr double readerBytesPerSecond = 24.0 * 1024 * 1024;

// The device's end: checks the flood's lines as they come (nothing kept), reads no faster than
// `readerBytesPerSecond`, and keeps everything else it receives.
class SlowSequenceReader final : public TransportSessionDelegate {
public:
    explicit SlowSequenceReader(Uuid flood) : flood_(flood) {}

    void didChangeState(TransportSession&, const TransportState&) override {}
    void didReceive(TransportSession&, const QuorlinMessage& message, bool) override {
        const auto* frame = message.get<TerminalFrame>();
        if (!frame || frame->sessionID != flood_) {
            // One output event comes with every chunk: counting them would cost more memory
            // than the host is allowed.
            if (const auto* event = message.get<AgentEvent>(); event && event->kind == AgentEventKind::output)
                return;
            std::lock_guard guard(mutex_);
            others_.push_back(message);
            return;
        }
        if (!started_)
            started_ = std::chrono::steady_clock::now();
        for (const auto byte : frame->data) {
            // A carriage return not followed by a line feed starts the line over, as on screen.
            if (byte == '\r') {
                carriageReturn_ = true;
                continue;
            }
            if (byte != '\n') {
                if (std::exchange(carriageReturn_, false))
                    line_.clear();
                line_.push_back(static_cast<char>(byte));
                continue;
            }
            carriageReturn_ = false;
            // The shell's prompt and the command line come first, its next prompt last.
            const bool inside = expected_ > 1 && expected_ <= lastNumber;
            if (line_ == std::to_string(expected_) && expected_ <= lastNumber)
                ++expected_;
            else if (inside)
                broken_ = true;
            line_.clear();
        }
        bytes_ += frame->data.size();
        const auto due =
            *started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(bytes_) / readerBytesPerSecond));
        std::this_thread::sleep_until(due);
    }

    long linesChecked() const { return expected_ - 1; }
    bool broken() const { return broken_; }
    std::vector<QuorlinMessage> others() const {
        std::lock_guard guard(mutex_);
        return others_;
    }

private:
    const Uuid flood_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::string line_;
    bool carriageReturn_ = false;
    std::atomic<long> expected_{1};
    std::atomic<bool> broken_{false};
    std::size_t bytes_ = 0;
    mutable std::mutex mutex_;
    std::vector<QuorlinMessage> others_;
};

// Bytes the process holds in live heap allocations (memory the allocator keeps for reuse does
// not count: that depends on how threads happened to share its arenas). The sanitizers bring an
// allocator of their own, of which the C library's figures know nothing: it is asked instead.
std::size_t heapInUse() {
#ifdef QUORLIN_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The figure the floods below are judged by sees memory the process holds, in every build.
TEST(HeapInUse, SeesALiveAllocation) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    const auto before = heapInUse();
    auto block = std::make_unique<std::uint8_t[]>(size);
    block[size - 1] = 1;
    const auto during = heapInUse();
    EXPECT_GE(during, before + size) << "before " << before << ", during " << during;
    EXPECT_EQ(block[size - 1], 1);
}

class BackPressure : public EngineFixture {
protected:
    BackPressure() { useLiveTransport(0x61, 0x62); }
};

} // namespace

TEST_F(BackPressure, AFloodToASlowDeviceArrivesWholeWithinBoundedMemory) {
    pairDevice();
    const auto flood = Uuid::random();
    const auto reader = std::make_shared<SlowSequenceReader>(flood);
    device->setDelegate(reader);
    const auto baseline = heapInUse();
    std::atomic<std::size_t> peak{baseline};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), heapInUse());
            std::this_thread::sleep_for(20ms);
        }
    });

    device->send(
        QuorlinMessage::sessionCreate({flood, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 1; }));
    // Through cat, so the terminal gets large writes rather than one per line.
    sendInput(flood, "stty -echo; seq 1 " + std::to_string(lastNumber) + " | cat; stty echo\n");

    // Meanwhile a second session answers.
    pump(2s);
    const auto other = Uuid::random();
    device->send(
        QuorlinMessage::sessionCreate({other, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 2; }));
    const auto otherOutput = [&] {
        std::string text;
        for (const auto& message : reader->others()) {
            if (const auto* frame = message.get<TerminalFrame>(); frame && frame->sessionID == other)
                text.append(asText(frame->data));
        }
        return text;
    };
    sendInput(other, "echo answer-$((6*7))\n");
    EXPECT_TRUE(runUntil([&] { return otherOutput().find("answer-42") != std::string::npos; }, 30s));

    ASSERT_TRUE(runUntil([&] { return reader->linesChecked() == lastNumber || reader->broken(); }, 300s))
        << reader->linesChecked() << " lines arrived";
    sampling = false;
    sampler.join();
    EXPECT_FALSE(reader->broken());
    EXPECT_EQ(device->state(), TransportState::connected());
    // Host and device share this process: their transport windows, pools and queues. Without
    // holding the program back the host queues most of the 200 MiB (about 900 MiB of growth).
    const auto growth = peak > baseline ? peak - baseline : std::size_t{0};
    EXPECT_LT(growth, std::size_t{128} * 1024 * 1024)
        << "resident memory grew by " << growth / 1024 << " KiB";
    std::printf("the heap grew by %zu KiB at most during the flood\n", growth / 1024);
}

namespace {

// The service's flood: numbered 64 KiB messages, sent as fast as the network takes them.
constexpr std::size_t serviceMessageBytes = 64 * 1024;
#ifdef QUORLIN_SANITIZED
constexpr std::size_t serviceMessages = 320;
#else
constexpr std::size_t serviceMessages = 1600; // 100 MiB
#endif
// The device takes the first messages at 2 MiB/s, for 5 s, then as fast as it can.
constexpr std::size_t slowServiceMessages = 160;
constexpr double slowServiceBytesPerSecond = 2.0 * 1024 * 1024;

// The device's end of a service flood: checks the messages' numbers as they come (nothing kept)
// and takes the first `slowServiceMessages` no faster than `slowServiceBytesPerSecond`.
class SlowServiceReader final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState&) override {}
    void didReceive(TransportSession&, const QuorlinMessage& message, bool) override {
        const auto* frame = message.get<ServiceFrame>();
        if (!frame || frame->kind != ServiceFrameKind::wsText)
            return;
        if (!started_)
            started_ = std::chrono::steady_clock::now();
        const auto text = asText(frame->data);
        const auto expected = std::to_string(received_.load());
        if (text.size() != serviceMessageBytes ||
            text.substr(0, 10) != std::string(10 - expected.size(), '0') + expected)
            broken_ = true;
        ++received_;
        bytes_ += frame->data.size();
        if (received_ > slowServiceMessages)
            return;
        const auto due =
            *started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(bytes_) / slowServiceBytesPerSecond));
        std::this_thread::sleep_until(due);
    }

    std::size_t received() const { return received_; }
    bool broken() const { return broken_; }

private:
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> broken_{false};
    std::size_t bytes_ = 0;
};

} // namespace

TEST_F(BackPressure, AChattyServiceToASlowDeviceArrivesWholeWithinBoundedMemory) {
    support::WebTestServer web;
    pairDevice();
    const auto hostID = Uuid::random();
    controller->saveRemoteHosts(
        {{hostID, "chatty", false, ConnectionConfig::directWS(web.webSocketURL()), std::nullopt}});
    const auto reader = std::make_shared<SlowServiceReader>();
    device->setDelegate(reader);
    const auto service = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({service, SessionKind::service, std::nullopt, "", hostID}));
    ASSERT_TRUE(runUntil([&] { return web.webSocketCount() == 1; }));

    const auto baseline = heapInUse();
    std::atomic<std::size_t> peak{baseline};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), heapInUse());
            std::this_thread::sleep_for(20ms);
        }
    });
    web.sendNumbered(serviceMessageBytes, serviceMessages);
    // While the device is slow the service has sent little more than the device took: the rest
    // waits in the service.
    ASSERT_TRUE(
        runUntil([&] { return reader->received() >= slowServiceMessages || reader->broken(); }, 120s));
    const auto sentMidway = web.sentCount();
    const auto takenMidway = reader->received();
    ASSERT_TRUE(runUntil([&] { return reader->received() == serviceMessages || reader->broken(); }, 300s))
        << reader->received() << " messages arrived";
    sampling = false;
    sampler.join();
    EXPECT_FALSE(reader->broken());
    EXPECT_EQ(device->state(), TransportState::connected());
    // What is in flight: the device's stream's high-water mark, the transport's windows and the
    // socket buffers of the service's connection, not the service's whole output.
    EXPECT_LT((sentMidway - takenMidway) * serviceMessageBytes, std::size_t{48} * 1024 * 1024)
        << sentMidway << " messages sent, " << takenMidway << " taken";
    const auto growth = peak > baseline ? peak - baseline : std::size_t{0};
    EXPECT_LT(growth, std::size_t{48} * 1024 * 1024) << "the heap grew by " << growth / 1024 << " KiB";
    std::printf("the heap grew by %zu KiB at most during the service flood\n", growth / 1024);
}
