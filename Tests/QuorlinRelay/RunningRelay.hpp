#pragma once

#include "QuorlinRelay/RelayServer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::relay::testing {

// A relay on 127.0.0.1 (WebSocket and STUN on free ports) running on a thread of its own, with
// its log captured.
class RunningRelay {
public:
    // `settings` as given, except the listening addresses and the log.
    explicit RunningRelay(RelaySettings settings = {});
    ~RunningRelay();

    std::uint16_t port() const { return server_->port(); }
    std::uint16_t stunPort() const { return *server_->stunPort(); }
    const RelayStatistics& statistics() const { return server_->statistics(); }
    std::vector<std::string> log() const;

    // Stops the relay on its thread (connections are closed with 1000) and waits for that.
    void stop();

    // Waits until `condition` holds, checking every few milliseconds for at most a minute.
    static bool eventually(const std::function<bool()>& condition);

private:
    mutable std::mutex logMutex_;
    std::vector<std::string> log_;
    boost::asio::io_context io_;
    std::optional<RelayServer> server_;
    std::thread thread_;
    bool stopped_ = false;
};

} // namespace quorlin::relay::testing
