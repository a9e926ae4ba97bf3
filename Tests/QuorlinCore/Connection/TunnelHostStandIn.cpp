// A host for the tunnel tests to kill: starts fake tunnels with the real spawner, then waits.
//
//     TunnelHostStandIn <pid file>
//
// Each tunnel appends its process number to the file and sleeps. One is started from a thread
// that ends once the tunnel runs, one from the main thread.

#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string script = "echo $$ >> '" + std::string(argv[1]) + "'; exec sleep 300";
    quorlin::DefaultTunnelProcessSpawner spawner;
    std::shared_ptr<quorlin::TunnelProcess> fromEndedThread;
    std::thread([&] {
        fromEndedThread = spawner.spawnTunnel("/bin/sh", {"-c", script}, nullptr);
        // Only a thread that ends after the tunnel is fully under way could take it along. A
        // minute is only for a loaded machine; the test fails if the tunnel never starts.
        for (int i = 0; i < 6000 && std::ifstream(argv[1]).peek() == std::ifstream::traits_type::eof(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }).join();
    const auto fromMain = spawner.spawnTunnel("/bin/sh", {"-c", script}, nullptr);
    for (;;)
        pause();
}
