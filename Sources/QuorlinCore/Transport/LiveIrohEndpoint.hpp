#pragma once

#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"
#include "QuorlinCore/Transport/IrohEndpointing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quictransport {
class Endpoint;
}

namespace quorlin {

// Where a live endpoint puts its sockets and how its streams wait between path polls. The
// defaults are what the product uses; tests bind loopback and step the polls themselves.
struct LiveEndpointOptions {
    // UDP addresses to bind; empty binds every interface. Port 0 means the usual port (below)
    // when it is kept, else one the system picks.
    std::vector<asio::ip::udp::endpoint> bindAddresses;
    // Bind the port derived from the endpoint key whenever it is free, so that the direct
    // addresses a device took from the pairing code still reach the host after a restart;
    // another port otherwise (the endpoint then says so).
    bool keepPortAcrossRestarts = true;
    // The wait between two reports of a round-trip time alone on a stream; empty sleeps on the
    // monotonic clock.
    Sleep pathPollSleep;
    // In the default relay setting, ask the router for a mapping of the endpoint's port, so a
    // device outside the local network can reach it (quictransport::EndpointOptions::portMapping).
    // Off unless set: only the host application turns it on, and tests never ask a real router.
    bool portMapping = false;
};

// The endpoint of the peer-to-peer QUIC transport, seen through IrohEndpointing. Every
// connection it dials or accepts carries exactly one bidirectional stream. Errors of the
// library keep their code (boost::system::system_error) and carry a description that the
// failure mapper can classify; a cancelled operation ends with operation_aborted.
class LiveIrohEndpoint final : public IrohEndpointing {
public:
    // Binds an endpoint from the 32-byte endpoint key for the one protocol identifier `alpn`.
    // Relay settings: n0Default and disabled reach peers over direct paths only; selfHosted
    // checks its URL (one that does not parse fails the bind) and keeps the endpoint registered
    // with that relay, which then also carries connections. Throws the library's error when the
    // bind fails.
    static asio::awaitable<std::shared_ptr<LiveIrohEndpoint>>
    bind(Bytes secretKey, Bytes alpn, RelayConfiguration relay, LiveEndpointOptions options = {});

    // Closes the endpoint and joins its thread; may wait up to the library's linger time for
    // data a connection has sent but the peer not yet acknowledged.
    ~LiveIrohEndpoint() override;
    LiveIrohEndpoint(const LiveIrohEndpoint&) = delete;
    LiveIrohEndpoint& operator=(const LiveIrohEndpoint&) = delete;

    // Waits until the endpoint is online unless relays are disabled, then reports its id, its
    // relay (none in this build) and its direct addresses.
    asio::awaitable<IrohNodeAddress> localAddress() override;
    // Event-driven: the machine's address notifications wake it, nothing polls.
    asio::awaitable<IrohNodeAddress> nextLocalAddress(IrohNodeAddress current) override;
    bool canBeReachedAt(const IrohNodeAddress& address) const override;
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override;
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override;
    void close() override;

    bool tookAnotherPort() const override { return tookAnotherPort_; }

    const RelayConfiguration& relay() const { return relay_; }

    // The port an endpoint with this key binds whenever it is free: the same at every start,
    // with nothing to store, and other keys (other users of the machine) land elsewhere. It lies
    // in 61000-65535, above the range Linux hands out to sockets that ask for any port, so other
    // programs rarely hold it.
    static std::uint16_t usualPort(ByteView secretKey);

    // Closes every live endpoint of the process and waits, at most `limit`, until each has sent
    // its connections' CONNECTION_CLOSE: a program that exits calls it, so its peers see it gone
    // at once instead of after their idle timeout. True when all of them finished in time.
    static bool closeAllAndWait(std::chrono::milliseconds limit);

private:
    LiveIrohEndpoint(std::unique_ptr<quictransport::Endpoint> endpoint, RelayConfiguration relay,
                     std::string alpn, LiveEndpointOptions options, asio::any_io_executor executor,
                     bool tookAnotherPort);

    const std::unique_ptr<quictransport::Endpoint> endpoint_;
    const RelayConfiguration relay_;
    const std::string alpn_;
    const Sleep pathPollSleep_;
    // Where the streams' path pollers run: the executor of the task that bound the endpoint.
    const asio::any_io_executor executor_;
    const bool tookAnotherPort_;
};

} // namespace quorlin
