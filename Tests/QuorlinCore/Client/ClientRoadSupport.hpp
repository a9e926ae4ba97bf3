#pragma once

// What the client road runs on besides the host engine's fixture: live ports on 127.0.0.1 that a
// restarted host takes again, retry waits the test lets end, and loopback endpoints found by id.

#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Transport/IrohEndpointing.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::testing {

using namespace std::chrono_literals;

// The port of an address's first direct address.
inline std::uint16_t portOf(const IrohNodeAddress& address) {
    const auto& direct = address.directAddresses.at(0);
    return static_cast<std::uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1)));
}

// True while nothing is bound to the UDP port on 127.0.0.1.
inline bool portIsFree(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code error;
    probe.open(asio::ip::udp::v4(), error);
    probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

// A wait on the steady clock, for test plumbing that polls.
inline asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The client's retry waits on a live road: each is noted and lasts until the test lets it end,
// so that the client dials again exactly when the host is back.
struct RetryGate {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> asked;
    std::size_t released = 0;

    std::vector<std::chrono::nanoseconds> waits() {
        std::lock_guard guard(mutex);
        return asked;
    }
    void releaseAll() {
        std::lock_guard guard(mutex);
        released = asked.size();
    }
    // A wait is asked for and not let go yet.
    bool waiting() {
        std::lock_guard guard(mutex);
        return asked.size() > released;
    }
    bool holds(std::size_t index) {
        std::lock_guard guard(mutex);
        return released <= index;
    }
};

inline asio::awaitable<void> waitAtGate(std::shared_ptr<RetryGate> gate, std::chrono::nanoseconds duration) {
    std::size_t index = 0;
    {
        std::lock_guard guard(gate->mutex);
        index = gate->asked.size();
        gate->asked.push_back(duration);
    }
    while (gate->holds(index))
        co_await pause(5ms);
}

// Loopback endpoints by endpoint id: each host binding makes a new pair under a new id, or under
// the id the test names (a host back on the same key), and a client dial reaches the host of the
// id it dials.
class Switchboard : public IrohEndpointing {
public:
    IrohSession::EndpointBinder hostBinder() {
        return [this](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            std::lock_guard guard(mutex_);
            const auto id = reuseID.empty() ? "host-" + std::to_string(++count_) : reuseID;
            pairs_[id] = LoopbackIrohEndpoint::pair(id, "phone", std::nullopt);
            co_return pairs_[id].host;
        };
    }

    asio::awaitable<IrohNodeAddress> localAddress() override { co_return IrohNodeAddress{"phone", {}, {}}; }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override {
        std::shared_ptr<LoopbackIrohEndpoint> line;
        {
            std::lock_guard guard(mutex_);
            if (auto found = pairs_.find(address.endpointID); found != pairs_.end())
                line = found->second.client;
        }
        if (!line)
            throw std::runtime_error("host unavailable");
        co_return co_await line->connect(std::move(address));
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        throw std::runtime_error("a client accepts nothing");
        co_return nullptr;
    }
    void close() override {}

    // Set by the test; empty for a new id at every binding.
    std::string reuseID;

private:
    std::mutex mutex_;
    int count_ = 0;
    std::map<std::string, LoopbackIrohEndpoint::Pair> pairs_;
};

// A client's endpoint on the switchboard, one per binding.
class SwitchboardLine final : public IrohEndpointing {
public:
    explicit SwitchboardLine(std::shared_ptr<Switchboard> board) : board_(std::move(board)) {}
    asio::awaitable<IrohNodeAddress> localAddress() override { return board_->localAddress(); }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override {
        return board_->connect(std::move(address));
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override { return board_->acceptNext(); }
    void close() override {}

private:
    std::shared_ptr<Switchboard> board_;
};

} // namespace quorlin::testing
