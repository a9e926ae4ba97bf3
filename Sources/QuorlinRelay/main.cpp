// quorlin-relay: routes datagrams between Quorlin endpoints by endpoint id over WebSocket and
// answers STUN Binding requests. See docs/relay.md.

#include "QuorlinRelay/RelayCommandLine.hpp"
#include "QuorlinRelay/RelayServer.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using namespace quorlin::relay;

namespace {

// How long connections get to close after SIGTERM before the relay exits anyway.
constexpr auto shutdownGrace = std::chrono::seconds(5);
constexpr auto quietCheckInterval = std::chrono::milliseconds(20);

// Each connection is a file descriptor: take what the hard limit allows.
void raiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // A few descriptors go to the listener, the STUN socket and the log.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted + 16)
        std::clog << "quorlin-relay: the descriptor limit " << limit.rlim_cur
                  << " is below --max-connections " << wanted << "; raise LimitNOFILE" << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (const auto argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::cout << RelayCommandLine::usage();
            return 0;
        }
        if (argument == "--version") {
            std::cout << "quorlin-relay " << QUORLIN_RELAY_VERSION << "\n";
            return 0;
        }
    }

    RelaySettings settings;
    try {
        settings = RelayCommandLine::parse(arguments, [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    } catch (const RelayFileError& error) {
        std::cerr << "quorlin-relay: " << error.what() << std::endl;
        return 1;
    } catch (const RelayCommandLineError& error) {
        std::cerr << "quorlin-relay: " << error.what() << "\n" << RelayCommandLine::usage();
        return 2;
    }
    raiseDescriptorLimit(settings.maxConnections);
    const bool needsToken = settings.token.has_value();

    asio::io_context io(1);
    std::optional<RelayServer> server;
    try {
        server.emplace(io, std::move(settings));
    } catch (const std::exception& error) {
        std::cerr << "quorlin-relay: " << error.what() << std::endl;
        return 1;
    }
    server->start();

    std::cout << "quorlin-relay: listening on " << (server->usesTls() ? "wss" : "ws") << " port "
              << server->port() << "\n";
    if (server->stunPort())
        std::cout << "quorlin-relay: STUN on udp port " << *server->stunPort() << "\n";
    std::cout << "quorlin-relay: "
              << (needsToken ? "endpoints must present the access token"
                             : "no access token: any endpoint may use this relay")
              << std::endl;

    // On SIGINT or SIGTERM: stop accepting, close every connection, and exit once they are all
    // gone or the grace time has passed, whichever comes first.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer check(io);
    std::chrono::steady_clock::time_point giveUpAt;
    std::function<void()> exitWhenQuiet = [&] {
        if (server->statistics().connections.load() == 0 || std::chrono::steady_clock::now() >= giveUpAt) {
            io.stop();
            return;
        }
        check.expires_after(quietCheckInterval);
        check.async_wait([&](boost::system::error_code ec) {
            if (!ec)
                exitWhenQuiet();
        });
    };
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec)
            return;
        std::cout << "quorlin-relay: stopping" << std::endl;
        server->stop();
        giveUpAt = std::chrono::steady_clock::now() + shutdownGrace;
        exitWhenQuiet();
    });
    io.run();
    return 0;
}
