#include "RunningRelay.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace quorlin::relay::testing {

namespace asio = boost::asio;

RunningRelay::RunningRelay(RelaySettings settings) {
    // Port 0 lets the system pick free ports; port() and stunPort() read back the ones the server
    // actually bound.
    settings.listen = {asio::ip::make_address("127.0.0.1"), 0};
    settings.stun = asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0};
    // The callback runs on the relay's thread while a test may be calling log() on its own, hence
    // the lock on both sides.
    settings.log = [this](std::string_view line) {
        const std::lock_guard lock(logMutex_);
        log_.emplace_back(line);
    };
    server_.emplace(io_, std::move(settings));
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
}

RunningRelay::~RunningRelay() {
    stop();
    io_.stop();
    thread_.join();
}

void RunningRelay::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    std::promise<void> done;
    // done is captured by reference; it lives until the wait below returns, which is only after
    // set_value has run.
    asio::post(io_, [&] {
        server_->stop();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<std::string> RunningRelay::log() const {
    const std::lock_guard lock(logMutex_);
    return log_;
}

bool RunningRelay::eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quorlin::relay::testing
