// A host session on live endpoints on 127.0.0.1 against a slow phone and against peers that
// never prove the key. Every case asserts an outcome (all bytes arrive, streams are closed or
// kept) with generous time limits, never a speed; the memory and CPU each case costs are printed
// so that a run can be compared with the bounds in docs/transport.md.

#include "LiveTestSupport.hpp"
#include "SessionTestSupport.hpp"

#include "QuorlinCore/Transport/TransportError.hpp"

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <string>

using namespace quorlin;
using namespace quorlin::testing;
using Role = IrohSession::Role;

namespace {

using StreamPtr = std::shared_ptr<IrohStream>;

// Resident memory of this process, in MiB, after handing freed memory back.
double residentMiB() {
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The owner: counts what arrives and, when asked, answers every plain ping on its stream with
// a plain refusal, as eagerly as an owner could (the only thing a host may send a stream that
// proved nothing).
class CountingOwner final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState&) override {}
    void didReceive(TransportSession&, const QuorlinMessage&, bool) override {}
    void didReceiveWithOrigin(TransportSession& transport, const QuorlinMessage& message, bool authenticated,
                              const FrameOrigin& origin) override {
        ++messages;
        if (answerPings && !authenticated && message.kind() == QuorlinMessage::Kind::ping) {
            auto& host = static_cast<IrohSession&>(transport);
            host.send(QuorlinMessage::pairingResponse({Uuid(), "Studio", Bytes(32, 1), false}),
                      {origin.stream}, false);
        }
    }
    std::atomic<int> messages{0};
    std::atomic<bool> answerPings{false};
};

struct Proof : ::testing::Test {
    // `sleep` is the host session's; empty, the system's.
    explicit Proof(Sleep sleep = {}) {
        const auto relay = RelayConfiguration::disabled();
        hostSession = IrohSession::create(
            Role::host, std::nullopt, std::nullopt, relay.diagnosticPosture(), std::nullopt, {},
            std::move(sleep),
            [bind = IrohSession::liveBinder([] { return keyFrom(60); }, anyPort()), relay] {
                return bind(relay);
            },
            runtime.executor());
        hostSession->setDelegate(owner);
        hostSession->setOnPeerProven([this] { ++proven; });
        hostSession->setOnLocalAddress([this](const IrohNodeAddress& a) {
            std::lock_guard guard(mutex);
            address = a;
        });
        hostSession->setApprovedPeer(keys.hostCipher);
        hostSession->start();
        EXPECT_TRUE(waitUntil([this] {
            std::lock_guard guard(mutex);
            return address.has_value();
        }));
        peers = runTask<std::shared_ptr<LiveIrohEndpoint>>(runtime.executor(), [] {
            return LiveIrohEndpoint::bind(keyFrom(61), quorlinProtocol(), RelayConfiguration::disabled(),
                                          anyPort());
        });
    }
    // The runtime must outlive every task that still holds an endpoint.
    ~Proof() override {
        hostSession->stop();
        peers->close();
        for (auto& watcher : watchers)
            watcher.cancel();
        std::weak_ptr<IrohSession> hostLeft = hostSession;
        std::weak_ptr<LiveIrohEndpoint> peersLeft = peers;
        hostSession.reset();
        peers.reset();
        EXPECT_TRUE(waitUntil([&] { return hostLeft.expired() && peersLeft.expired(); }, 30s));
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(watchers.begin(), watchers.end(),
                               [](const TaskHandle& t) { return t.isFinished(); });
        }));
    }

    static LiveEndpointOptions anyPort() {
        auto options = loopback();
        options.keepPortAcrossRestarts = false; // runs side by side must not meet on one port
        return options;
    }

    StreamPtr dial() {
        IrohNodeAddress target;
        {
            std::lock_guard guard(mutex);
            target = *address;
        }
        return runTask<StreamPtr>(
            runtime.executor(), [this, target] { return peers->connect(target); }, 60s);
    }
    void write(const StreamPtr& stream, Bytes bytes) {
        auto shared = std::make_shared<const Bytes>(std::move(bytes));
        runTask<void>(
            runtime.executor(), [stream, shared] { return stream->send(shared); }, 240s);
    }
    // A device that proves the key with a sealed ping.
    StreamPtr provenDevice() {
        auto stream = dial();
        const int before = proven.load();
        write(stream, *frameOf(QuorlinMessage::ping(), &keys.deviceCipher));
        EXPECT_TRUE(waitUntil([&] { return proven.load() > before; }));
        return stream;
    }

    // Marks a stream ended once its peer, the host, closes its direction (or it breaks).
    std::shared_ptr<std::atomic<bool>> watchEnd(const StreamPtr& stream) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        watchers.push_back(
            spawnTask(runtime.executor(), [stream, ended](TaskHandle) -> asio::awaitable<void> {
                try {
                    while (auto chunk = co_await stream->receive()) {
                    }
                } catch (...) {
                }
                *ended = true;
            }));
        return ended;
    }

    TaskRuntime runtime{4};
    Keys keys;
    std::shared_ptr<CountingOwner> owner = std::make_shared<CountingOwner>();
    std::shared_ptr<IrohSession> hostSession;
    std::shared_ptr<LiveIrohEndpoint> peers;
    std::atomic<int> proven{0};
    std::mutex mutex;
    std::optional<IrohNodeAddress> address;
    std::vector<TaskHandle> watchers;
};

// A host whose stall rule never fires: its wait of writeStallLimit lasts a day instead, so a
// stream it detaches was detached by the ceiling, however slowly this machine produces.
struct ProofWithoutStallRule : Proof {
    ProofWithoutStallRule()
        : Proof([sleep = systemSleep()](std::chrono::nanoseconds duration) {
              return sleep(duration == IrohSession::writeStallLimit ? std::chrono::hours(24) : duration);
          }) {}
};

} // namespace

// A phone reading 5 MiB/s while the host has 200 MiB to send as fast as it may: the producer
// waits whenever the session says the stream is backlogged, and the phone gets every byte.
TEST_F(Proof, ASlowPhoneReceivesEveryByteOfABurst) {
    constexpr std::size_t burst = 200u << 20;
    constexpr double readerBytesPerSecond = 5.0 * (1 << 20);
    const auto phone = provenDevice();
    const Uuid terminal = Uuid::random();
    const std::size_t frameBytes =
        MessageFraming::frame(MessageCodec::encode(QuorlinMessage::terminalFrame({terminal, Bytes(48 << 10)}),
                                                   &keys.hostCipher))
            .size();
    const std::size_t count = burst / frameBytes + 1;

    std::mutex drainedMutex;
    std::condition_variable drainedSignal;
    hostSession->setOnBacklogDrained([&] { drainedSignal.notify_all(); });
    std::atomic<int> waits{0};
    std::atomic<bool> producerFailed{false};
    const double memoryBefore = residentMiB();
    std::atomic<double> memoryPeak{memoryBefore};
    std::thread producer([&] {
        try {
            for (std::size_t i = 0; i < count; ++i) {
                Bytes data(48 << 10, static_cast<std::uint8_t>(i));
                std::memcpy(data.data(), &i, sizeof i);
                if (hostSession->sendReportingBacklog(QuorlinMessage::terminalFrame(
                        {terminal, std::move(data)})) == IrohSession::Backlog::aboveHighWater) {
                    ++waits;
                    std::unique_lock lock(drainedMutex);
                    drainedSignal.wait_for(lock, 1s, [&] { return !hostSession->isBacklogged(); });
                    while (hostSession->isBacklogged())
                        drainedSignal.wait_for(lock, 1s);
                }
            }
        } catch (...) {
            producerFailed = true;
        }
    });

    // The phone: reads, then sleeps as long as its 5 MiB/s allows.
    Bytes buffer;
    std::size_t received = 0;
    std::size_t wireBytes = 0;
    bool inOrder = true;
    const auto started = std::chrono::steady_clock::now();
    const auto limit = started + 240s;
    while (received < count && std::chrono::steady_clock::now() < limit) {
        auto chunk = runTask<std::optional<Bytes>>(
            runtime.executor(), [phone] { return phone->receive(); }, 60s);
        if (!chunk)
            break;
        wireBytes += chunk->size();
        buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        for (const auto& payload : MessageFraming::deframe(buffer)) {
            const auto frame = MessageCodec::decodeFrame(payload, &keys.deviceCipher);
            const auto* output = frame.message.get<TerminalFrame>();
            std::size_t index = 0;
            if (output && output->data.size() >= sizeof index)
                std::memcpy(&index, output->data.data(), sizeof index);
            inOrder = inOrder && output && index == received;
            ++received;
        }
        const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(wireBytes / readerBytesPerSecond));
        if (received % 64 == 0)
            memoryPeak = std::max(memoryPeak.load(), residentMiB());
        std::this_thread::sleep_until(due);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    producer.join();
    hostSession->setOnBacklogDrained({}); // it refers to this body's signal

    EXPECT_FALSE(producerFailed.load()) << "the stream was cut off under the producer";
    EXPECT_EQ(received, count);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(waits.load(), 0);
    std::printf("slow phone: %zu frames, %.1f MiB on the wire in %.1f s (%.2f MiB/s); the producer waited "
                "%d times; resident memory %.0f MiB before, %.0f MiB at most while it ran\n",
                received, wireBytes / 1048576.0, seconds, wireBytes / 1048576.0 / seconds, waits.load(),
                memoryBefore, memoryPeak.load());
}

// Many peers that connect and say nothing: only the newest maxUnprovenStreams keep a stream,
// and a proven device is not among those dropped.
TEST_F(Proof, ManySilentPeersKeepOnlyTheCappedNumberOfStreams) {
    const auto device = provenDevice();
    const auto deviceEnded = watchEnd(device);
    constexpr std::size_t strangers = 64;
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    const double memoryBefore = residentMiB();
    for (std::size_t i = 0; i < strangers; ++i) {
        auto stream = dial();
        write(stream, *frameOf(QuorlinMessage::ping(), nullptr)); // a first frame hands the stream over
        ended.push_back(watchEnd(stream));
    }
    const auto closed = [&] {
        return std::count_if(ended.begin(), ended.end(), [](const auto& flag) { return flag->load(); });
    };
    ASSERT_TRUE(waitUntil([&] { return closed() == strangers - IrohSession::maxUnprovenStreams; }, 30s));
    std::this_thread::sleep_for(500ms); // and no more than that
    EXPECT_EQ(static_cast<std::size_t>(closed()), strangers - IrohSession::maxUnprovenStreams);
    for (std::size_t i = 0; i < strangers - IrohSession::maxUnprovenStreams; ++i)
        EXPECT_TRUE(ended[i]->load()) << "stream " << i << " was not among the oldest";
    EXPECT_FALSE(deviceEnded->load());
    std::printf("silent peers: %zu connected, %zu kept, resident memory %+.1f MiB\n", strangers,
                strangers - static_cast<std::size_t>(closed()), residentMiB() - memoryBefore);
}

// Eight peers each announce a 16 MiB frame and send a megabyte of it: each is closed at the
// header, and the host keeps none of it.
TEST_F(Proof, IncompleteLargeFramesFromUnprovenPeersCostNoMemory) {
    const double memoryBefore = residentMiB();
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 8; ++i) {
        auto stream = dial();
        ended.push_back(watchEnd(stream));
        Bytes bytes{0x01, 0x00, 0x00, 0x00};
        bytes.resize(1 << 20, 0x55);
        write(stream, std::move(bytes));
        streams.push_back(stream);
    }
    EXPECT_TRUE(waitUntil(
        [&] { return std::all_of(ended.begin(), ended.end(), [](auto& e) { return e->load(); }); }, 30s));
    const double grown = residentMiB() - memoryBefore;
    EXPECT_LT(grown, 64.0);
    std::printf("incomplete 16 MiB frames: 8 peers closed, resident memory %+.1f MiB\n", grown);
}

// 16 MiB of zero-length frames: an unproven peer is closed after a handful; a proven device's
// are dropped one by one without an exception each.
TEST_F(Proof, ZeroLengthFrameFloodsCostLittleCpu) {
    const Bytes flood(16u << 20, 0x00); // four million empty frames
    auto stranger = dial();
    const auto strangerEnded = watchEnd(stranger);
    double before = cpuSeconds();
    try {
        write(stranger, flood);
    } catch (const std::exception&) {
        // closed by the host while the flood was still going out
    }
    EXPECT_TRUE(waitUntil([&] { return strangerEnded->load(); }, 30s));
    const double strangerCpu = cpuSeconds() - before;

    const auto device = provenDevice();
    const auto deviceEnded = watchEnd(device);
    const int messagesBefore = owner->messages.load();
    before = cpuSeconds();
    write(device, flood);
    write(device, *frameOf(QuorlinMessage::ping(), &keys.deviceCipher));
    EXPECT_TRUE(waitUntil([&] { return owner->messages.load() == messagesBefore + 1; }, 120s));
    const double deviceCpu = cpuSeconds() - before;
    EXPECT_FALSE(deviceEnded->load());
    std::printf(
        "zero-length flood of 16 MiB: %.2f s of CPU for an unproven peer (closed), %.2f s for a proven "
        "one (all read and dropped), both ends in one process\n",
        strangerCpu, deviceCpu);
}

// Two peers send plain pings as fast as they can and never read; the owner answers each one.
// Once the answers they have not taken pass a small limit, their streams are closed: neither
// grows the host's memory, and neither keeps its connection.
TEST_F(Proof, PeersThatNeverReadTheirAnswersLoseTheirStreams) {
    owner->answerPings = true;
    const auto one = *frameOf(QuorlinMessage::ping(), nullptr);
    constexpr int pingsPerBatch = 10'000;
    constexpr int mostPings = 400'000;
    Bytes batch;
    for (int i = 0; i < pingsPerBatch; ++i)
        batch.insert(batch.end(), one.begin(), one.end());
    const double memoryBefore = residentMiB();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> largestBacklog{0};
    std::atomic<double> memoryPeak{memoryBefore};
    std::thread sampler([&] {
        for (int round = 0; sampling; ++round) {
            largestBacklog = std::max(largestBacklog.load(), hostSession->largestBacklog());
            if (round % 20 == 0)
                memoryPeak = std::max(memoryPeak.load(), residentMiB());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<int> pingsSent;
    for (int peer = 0; peer < 2; ++peer) {
        auto stream = dial(); // never read
        const int peerStart = owner->messages.load();
        int sent = 0;
        try {
            // The peer's own window takes some megabytes of answers before the host holds any.
            while (sent < mostPings) {
                write(stream, batch);
                sent += pingsPerBatch;
                // The host answers the batch (or closes the stream partway through it).
                const int target = peerStart + sent;
                int seen = -1;
                auto lastChange = std::chrono::steady_clock::now();
                while (owner->messages.load() < target &&
                       std::chrono::steady_clock::now() - lastChange < 2s) {
                    if (const int now = owner->messages.load(); now != seen) {
                        seen = now;
                        lastChange = std::chrono::steady_clock::now();
                    }
                    std::this_thread::sleep_for(10ms);
                }
            }
        } catch (const std::exception& error) {
            // closed by the host: the outcome wanted
            std::printf("pings never read: peer %d stopped by \"%s\"\n", peer, error.what());
        }
        pingsSent.push_back(sent);
    }
    sampling = false;
    sampler.join();
    for (int peer = 0; peer < 2; ++peer)
        EXPECT_LT(pingsSent[peer], mostPings) << "peer " << peer << " kept its stream";
    EXPECT_LE(largestBacklog.load(), IrohSession::unprovenBacklogLimit);
    const double grown = residentMiB() - memoryBefore;
    std::printf("pings never read: 2 peers closed after %d and %d pings, largest session backlog %zu "
                "bytes, resident memory %+.1f MiB at most while they ran and %+.1f MiB after (both ends' "
                "transport buffers included)\n",
                pingsSent[0], pingsSent[1], largestBacklog.load(), memoryPeak.load() - memoryBefore, grown);
}

// Three proven devices that never read, and a producer that sends 64 KiB terminal frames at
// 50 MiB/s without ever waiting for the backlog to drain: each stream is detached once it
// would hold more than the ceiling (the stall rule is kept out of it, so nothing else can
// detach them), and each device is told at once that its connection is gone.
TEST_F(ProofWithoutStallRule, ASenderThatIgnoresThePushBackIsStoppedAtTheCeiling) {
    std::vector<StreamPtr> devices;
    for (int i = 0; i < 3; ++i)
        devices.push_back(provenDevice()); // never read until the end
    const Uuid terminal = Uuid::random();
    const Bytes output(64 << 10, 0x33);
    constexpr double bytesPerSecond = 50.0 * (1 << 20);
    // Four ceilings' worth: without one, this is where the test gives up.
    constexpr std::size_t mostBytes = 4 * IrohSession::writeCeilingBytes;
    const double memoryBefore = residentMiB();
    double memoryPeak = memoryBefore;
    std::size_t largestBacklog = 0;
    std::size_t accepted = 0;
    bool refused = false;
    const auto started = std::chrono::steady_clock::now();
    while (accepted < mostBytes) {
        try {
            hostSession->send(QuorlinMessage::terminalFrame({terminal, output}));
        } catch (const TransportError&) {
            refused = true; // no stream left
            break;
        }
        accepted += output.size();
        largestBacklog = std::max(largestBacklog, hostSession->largestBacklog());
        if (accepted % (4 << 20) == 0)
            memoryPeak = std::max(memoryPeak, residentMiB());
        std::this_thread::sleep_until(started +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(accepted / bytesPerSecond)));
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(refused) << "the session took " << accepted << " bytes for streams that are not read";
    EXPECT_LE(largestBacklog, IrohSession::writeCeilingBytes);
    EXPECT_EQ(hostSession->largestBacklog(), 0u);
    EXPECT_EQ(hostSession->state(), TransportState::disconnected());

    // Each device reads what had reached it, then finds the connection closed, not finished.
    for (const auto& device : devices) {
        bool broken = false;
        try {
            while (runTask<std::optional<Bytes>>(
                runtime.executor(), [device] { return device->receive(); }, 30s)) {
            }
        } catch (const std::exception&) {
            broken = true;
        }
        EXPECT_TRUE(broken) << "a device's stream ended as if the host had finished it";
    }
    const double memoryAfter = residentMiB();
    std::printf("push-back ignored: 3 devices that never read, %.0f MiB accepted in %.1f s before every "
                "stream was detached; largest backlog %.1f MiB; resident memory %.0f MiB before, %.0f "
                "MiB at most, %.0f MiB after the detach\n",
                accepted / 1048576.0, seconds, largestBacklog / 1048576.0, memoryBefore, memoryPeak,
                memoryAfter);
}
