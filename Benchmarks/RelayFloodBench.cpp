// Floods of a hostile client against a real quorlin-relay on loopback, each bounded in count and
// time: ClientHello-only connections, idle connections that reopen as they are closed, receivers
// that never read, senders past their rate, and small STUN requests. Prints figures.

#include "RelayLoadBench.hpp"
#include "RelayTestClient.hpp"

#include "QuorlinRelay/Protocol/StunMessage.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quorlin::relay::bench {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RelayTestClient;

namespace {

// The first flight of a TLS client for "localhost": the same bytes serve every connection.
Bytes clientHello() {
    // The client context and memory BIOs exist only to capture bytes: with memory BIOs as
    // transport, SSL_connect writes the first flight into `out` and returns, because no server
    // reply can ever be read, so the handshake goes no further.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to `ssl`, so SSL_free below releases them with it.
    SSL_set_bio(ssl, in, out);
    // The server name goes into the ClientHello, so it has to be set before SSL_connect builds the
    // flight.
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_connect(ssl);
    char* data = nullptr;
    // BIO_get_mem_data points `data` at the bytes written so far and returns their count; they are
    // copied into `hello` before SSL_free releases the BIO.
    const long size = BIO_get_mem_data(out, &data);
    Bytes hello(data, data + size);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// `connections` TCP connections to the relay from `sources` in turn, on a thread of their own.
// Each sends `greeting` once connected and then only reads; one the relay closes is opened again
// while the flood runs.
class Flood {
public:
    // The epoll instance has to exist before the thread starts, because run() registers every
    // socket with it; from then on all socket work happens on that thread.
    Flood(std::uint16_t port, std::vector<std::string> sources, int connections, Bytes greeting)
        : port_(port), sources_(std::move(sources)), connections_(connections),
          greeting_(std::move(greeting)) {
        epoll_ = epoll_create1(0);
        thread_ = std::thread([this] { run(); });
    }

    // run() checks stop_ between epoll waits of at most 20 ms and closes its own sockets before it
    // returns. The epoll descriptor is closed only after that.
    ~Flood() {
        stop_ = true;
        thread_.join();
        close(epoll_);
    }

    // Atomic, so the owner can read these counters from its own thread while run() updates them.
    long opened() const { return opened_.load(); }
    long closedByRelay() const { return closedByRelay_.load(); }
    int open() const { return open_.load(); }

private:
    void openOne() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, sources_[static_cast<std::size_t>(next_++) % sources_.size()].c_str(),
                  &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        // The connect is non-blocking: EINPROGRESS means it is still under way, and its completion
        // shows up as EPOLLOUT.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return;
        }
        epoll_event event{};
        // EPOLLRDHUP reports the relay closing its side, even on a socket that is otherwise idle.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        fds_.insert(fd);
        ++opened_;
        ++open_;
    }

    void run() {
        for (int i = 0; i < connections_; ++i)
            openOne();
        std::array<epoll_event, 256> events{};
        std::array<char, 16384> sink{};
        while (!stop_) {
            const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < count; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                const auto what = events[static_cast<std::size_t>(i)].events;
                // An error, a hang-up or the peer's half close all count as the relay ending the
                // connection.
                bool ended = (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
                // On the first writable event the greeting goes out once. The socket is then
                // re-registered for reads only, so EPOLLOUT stops firing on an idle connection.
                // With an empty greeting, as in slotFloodBench, nothing is sent and the connection
                // just sits.
                if (!ended && (what & EPOLLOUT)) {
                    if (!greeting_.empty())
                        ended = send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) < 0;
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = fd;
                    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
                }
                // Whatever the relay sends is read and thrown away; a read of 0 (orderly close) or
                // an error ends the connection.
                if (!ended && (what & EPOLLIN))
                    ended = read(fd, sink.data(), sink.size()) <= 0;
                // Each ended connection is replaced at once, which keeps the number open near
                // `connections_`.
                if (ended) {
                    close(fd);
                    fds_.erase(fd);
                    --open_;
                    ++closedByRelay_;
                    openOne();
                }
            }
            // Those that could not be opened (no port or descriptor free) are tried again, a
            // thousand at a time so the loop keeps reading.
            for (int i = 0; i < 1000 && open_.load() < connections_ && !stop_; ++i)
                openOne();
        }
        // Connections still open at stop are closed here, on the thread that owns fds_.
        for (const int fd : fds_)
            close(fd);
    }

    std::uint16_t port_;
    std::vector<std::string> sources_;
    int connections_;
    Bytes greeting_;
    int epoll_ = -1;
    std::unordered_set<int> fds_;
    long next_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::atomic<long> closedByRelay_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

std::vector<std::string> addresses(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("127.0.1." + std::to_string(1 + i));
    return out;
}

// Runs three 6-second waves against one relay started with a fresh certificate. Each wave's Flood
// is destroyed at its closing brace, so its sockets are closed before the peak and settled memory
// figures are read.
void clientHelloWaves(const char* name, const std::vector<std::string>& sources) {
    const auto folder = std::filesystem::path(makeCertificateFolder());
    RelayProcess relay({"--max-connections", "10000", "--tls-cert", (folder / "cert.pem").string(),
                        "--tls-key", (folder / "key.pem").string()});
    // Built once and sent on every connection of every wave.
    const Bytes hello = clientHello();
    const long before = relay.settledKiB();
    std::printf("ClientHello flood from %s: relay RSS %ld KiB before\n", name, before);
    for (int wave = 1; wave <= 3; ++wave) {
        long opened = 0;
        {
            Flood flood(relay.port(), sources, 10'000, hello);
            std::this_thread::sleep_for(6s);
            opened = flood.opened();
        }
        const long peak = relay.peakKiB();
        const long after = relay.settledKiB();
        std::printf("  wave %d: %ld connections opened in 6 s, relay RSS peak so far %ld KiB (%.1f MiB), "
                    "%ld KiB once the wave has ended\n",
                    wave, opened, peak, static_cast<double>(peak) / 1024, after);
    }
    std::filesystem::remove_all(folder);
}

} // namespace

void clientHelloFloodBench() {
    clientHelloWaves("127.0.0.1 (10,000 connections, reopened as closed, 3 waves of 6 s)", {"127.0.0.1"});
    clientHelloWaves("200 addresses 127.0.1.x (the same)", addresses(200));
}

void slotFloodBench() {
    RelayProcess relay({"--max-connections", "10000"});
    Flood flood(relay.port(), {"127.0.0.1"}, 10'000, {});
    // Lets the flood open its connections before the first attempt.
    std::this_thread::sleep_for(1s);
    int welcomed = 0;
    constexpr int attempts = 12;
    double slowest = 0;
    for (int i = 0; i < attempts; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            RelayTestClient endpoint(relay.port(), RelayTestClient::Options::from("127.0.0.2"));
            endpoint.authenticate(testing::endpointKey(static_cast<std::uint8_t>(i + 1)));
            ++welcomed;
        } catch (const std::exception&) {
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took.count());
        std::this_thread::sleep_for(1s);
    }
    std::printf(
        "idle-connection flood from 127.0.0.1 (10,000, reopened as closed): %ld opened in %d s; an endpoint "
        "from 127.0.0.2 welcomed %d of %d times, slowest welcome %.3f s\n",
        flood.opened(), attempts + 1, welcomed, attempts, slowest);
}

// A hundred authenticated clients never read while one sender queues 2,000 datagrams of 1,200
// bytes for each of them, 240 MB in all. After a second, the relay's established sockets are read
// from ss to see how much sits in kernel send queues.
void stalledReceiversBench() {
    constexpr int receivers = 100;
    constexpr int perReceiver = 2'000; // datagrams of 1,200 bytes: 2.4 MB each
    RelayProcess relay({"--max-connections", "1000"});
    std::vector<std::unique_ptr<RelayTestClient>> clients;
    for (int i = 0; i < receivers; ++i) {
        clients.push_back(std::make_unique<RelayTestClient>(relay.port()));
        clients.back()->authenticate(testing::endpointKey(static_cast<std::uint8_t>(i + 1)));
    }
    RelayTestClient sender(relay.port());
    sender.authenticate(testing::endpointKey(200));
    const Bytes payload(1200, 0x42);
    for (int i = 0; i < receivers; ++i) {
        const auto to = testing::endpointIdOf(static_cast<std::uint8_t>(i + 1));
        for (int n = 0; n < perReceiver; ++n)
            sender.send(to, payload);
    }
    std::this_thread::sleep_for(1s);
    // Each socket's send queue (wmem_queued, "w") and send buffer ("tb") as the kernel counts them.
    const std::string command =
        "ss -tmnH state established '( sport = :" + std::to_string(relay.port()) + " )'";
    FILE* ss = popen(command.c_str(), "r");
    char line[1024];
    long sockets = 0, largestQueued = 0, largestBuffer = 0, totalQueued = 0;
    while (ss && std::fgets(line, sizeof line, ss)) {
        const std::string text(line);
        const auto skmem = text.find("skmem:(");
        if (skmem == std::string::npos)
            continue;
        // For a line holding "skmem:(r0,rb131072,t0,tb2626560,f0,w0", field("tb") finds ",tb"
        // after the skmem marker, and std::stol reads 2626560 from the digits that follow. A field
        // that is absent reads as 0.
        const auto field = [&](const std::string& name) -> long {
            const auto at = text.find("," + name, skmem);
            return at == std::string::npos ? 0 : std::stol(text.substr(at + 1 + name.size()));
        };
        ++sockets;
        largestQueued = std::max(largestQueued, field("w"));
        largestBuffer = std::max(largestBuffer, field("tb"));
        totalQueued += field("w");
    }
    if (ss)
        pclose(ss);
    std::printf(
        "%d receivers that never read, %.1f MB sent to each: %ld relay sockets, largest kernel send queue "
        "%ld bytes (send buffer %ld), %.1f MiB queued in the kernel in all; relay RSS %ld KiB\n",
        receivers, perReceiver * 1200 / 1e6, sockets, largestQueued, largestBuffer,
        static_cast<double>(totalQueued) / (1 << 20), relay.residentKiB());
}

void rateFloodBench() {
    for (const int senders : {1, 4, 16}) {
        // Held in an optional so it can be destroyed with reset() while the clients and their
        // threads still exist. The threads loop forever and leave only when a receive or send
        // throws.
        std::optional<RelayProcess> relay(
            std::in_place,
            std::vector<std::string>{"--rate", "1048576", "--address-rate", "4194304", "--receiver-rate",
                                     "2097152", "--burst", "262144", "--max-connections", "1000"});
        RelayTestClient victim(relay->port(), RelayTestClient::Options::from("127.0.0.2"));
        victim.authenticate(testing::endpointKey(1));
        std::vector<std::unique_ptr<RelayTestClient>> flooders;
        for (int i = 0; i < senders; ++i) {
            flooders.push_back(std::make_unique<RelayTestClient>(relay->port()));
            flooders.back()->authenticate(testing::endpointKey(static_cast<std::uint8_t>(10 + i)));
        }
        // Both are atomics because the receiving thread reads `measuring` and adds to `received`
        // while this thread switches measuring on and off.
        std::atomic<long> received{0};
        std::atomic<bool> measuring{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            Bytes storage;
            try {
                for (;;) {
                    const auto size = victim.receive(storage).payload.size();
                    if (measuring)
                        received += static_cast<long>(size);
                }
            } catch (const std::exception&) {
            }
        });
        const auto to = testing::endpointIdOf(1);
        for (auto& flooder : flooders)
            threads.emplace_back([&, client = flooder.get()] {
                const Bytes payload(1200, 0x13);
                try {
                    for (;;)
                        client->send(to, payload);
                } catch (const std::exception&) {
                }
            });
        std::this_thread::sleep_for(1s);
        // For example, 2.0 CPU seconds over the 4-second window prints 50 %, meaning half of one
        // core.
        const double cpuBefore = relay->cpuSeconds();
        measuring = true;
        std::this_thread::sleep_for(4s);
        measuring = false;
        const double cpu = relay->cpuSeconds() - cpuBefore;
        relay.reset(); // ends every blocked client
        for (auto& thread : threads)
            thread.join();
        std::printf(
            "%2d senders from 127.0.0.1 flooding one receiver: %.2f MiB/s delivered, relay CPU %.0f %%\n",
            senders, static_cast<double>(received.load()) / 4 / (1 << 20), cpu / 4 * 100);
    }
}

// Sends 100,000 binding requests twice from one UDP socket, first as a bare 20-byte header and
// then as the encoder's full request. It counts answers and answer bytes so bytes out can be set
// against bytes in.
void stunFloodBench() {
    RelayProcess relay({"--stun", "127.0.0.1:0"});
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // An 8 MiB receive buffer lets answers pile up between drains; Linux caps the request at
    // net.core.rmem_max.
    const int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay.stunPort());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const StunMessage::TransactionId id{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const Bytes padded = StunMessage::encodeBindingRequest(id);
    // Keeps only the 20-byte header of the 44-byte request. Bytes 2 and 3 hold the STUN message
    // length, here 24. Zeroing byte 3 makes the length 0, so the header declares no attributes.
    Bytes bare(padded.begin(), padded.begin() + StunMessage::headerSize);
    bare[3] = 0;
    for (const auto& [name, request] : {std::pair{"20-byte", bare}, std::pair{"padded 44-byte", padded}}) {
        constexpr int count = 100'000;
        long answers = 0, answerBytes = 0;
        std::array<char, 512> in{};
        // Reads until recv returns no datagram. On this non-blocking socket that is -1 with
        // EAGAIN, so it never waits.
        const auto drain = [&] {
            for (;;) {
                const auto size = recv(fd, in.data(), in.size(), 0);
                if (size <= 0)
                    return;
                ++answers;
                answerBytes += size;
            }
        };
        for (int i = 0; i < count; ++i) {
            sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Draining every 64 sends (1,563 times over 100,000 requests) keeps the receive buffer
            // from filling during the burst.
            if (i % 64 == 0)
                drain();
        }
        // Gives the last answers time to arrive before the final drain.
        std::this_thread::sleep_for(500ms);
        drain();
        std::printf("STUN: %d %s requests from one source: %ld answered, %ld bytes out for %ld in\n", count,
                    name, answers, answerBytes, static_cast<long>(count) * static_cast<long>(request.size()));
    }
    close(fd);
}

} // namespace quorlin::relay::bench
