#pragma once

#include "ChildProcess.hpp"
#include "TerminalSystem.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

namespace quorlin::bench {

// A WebSocket terminal: websocketd serving a login shell in a pseudo-terminal (made by script),
// one process per connection, and a Boost.Beast client in the bench. Each session is a
// WebSocket connection of its own; the bytes travel as binary messages both ways.
class WebSocketSystem final : public TerminalSystem {
public:
    explicit WebSocketSystem(const std::string& folder);
    ~WebSocketSystem() override;

    std::string name() const override { return "websocketd"; }
    std::unique_ptr<TerminalChannel> open() override;
    // websocketd and the script processes it started.
    std::vector<pid_t> serverProcesses() const override;

private:
    std::unique_ptr<ChildProcess> server_;
    std::uint16_t port_ = 0;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

} // namespace quorlin::bench
