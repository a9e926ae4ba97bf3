/*
 * Runs the host as a child process, drives a client controller against it on a private io_context
 * thread, and turns the controller's scrollback into per-channel OutputSink bytes. Everything that
 * touches client_ or watched_ runs on the main executor, reached through onMain (which waits) or a
 * plain post (which does not). The bench thread only reads sinks, and a channel's failure text
 * under its mutex. Pairing and approval finish inside the constructor, and each channel must be
 * closed or destroyed before its system, since its close calls back into the system.
 */
#include "QuorlinSystem.hpp"
#include "ShellHome.hpp"

#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <stdexcept>

namespace quorlin::bench {

QuorlinSystem::QuorlinSystem(const std::string& folder, const std::string& log) {
    // The shells of all three systems are the same program with the same (bench) home folder.
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUORLIN_BENCH_HOST, folder}, log,
        std::vector<std::string>{"SHELL=/bin/bash", "HOME=" + shellHome(folder)});
    // work_ keeps io_.run from returning while the queue is empty, so every onMain below has a
    // running loop to post to.
    thread_ = std::thread([this] { io_.run(); });

    const auto line = host_->readLine();
    // The host's first line must be "payload <code>"; substr(8) drops the 8 characters of "payload
    // ".
    if (line.rfind("payload ", 0) != 0)
        throw std::runtime_error("the host published no pairing code (see " + log + ")");
    const auto payload = PairingPayload::fromQRString(line.substr(8));

    LiveEndpointOptions options;
    options.keepPortAcrossRestarts = false;
    // Port 0 on loopback lets the system pick a free UDP port for each run.
    options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    ClientController::Environment environment;
    environment.main = main_;
    environment.tasks = tasks_.executor();
    onMain([&] {
        client_ = ClientController::create("Bench client", std::nullopt,
                                           IrohSession::liveBinder([] { return Bytes(32, 0x5b); }, options),
                                           environment);
        client_->setOnChange([this] { forward(); });
        client_->setOnAgentEvent([this](const AgentEvent& event) {
            // Only a finished or failed agent event ends the sink, so waitFor and waitForEnd on
            // that channel return instead of running out their limit.
            if (event.kind != AgentEventKind::finished && event.kind != AgentEventKind::failed)
                return;
            if (const auto found = watched_.find(event.sessionID); found != watched_.end())
                found->second.channel->output().end();
        });
        client_->pair(payload);
    });

    const auto pending = host_->readLine();
    if (pending.rfind("pending ", 0) != 0)
        throw std::runtime_error("the host saw no pairing request (see " + log + ")");
    // The second host line names the pending request, which is approved by writing it back after
    // "approve ".
    host_->write("approve " + pending.substr(8) + "\n");
    // Polls on the main executor every 10 ms, 2000 times, so the client gets about 20 s to
    // connect.
    for (int i = 0; i < 2000; ++i) {
        if (onMain([&] { return client_->connectionState() == TransportState::connected(); }))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the client was not connected after approval (see " + log + ")");
}

QuorlinSystem::~QuorlinSystem() {
    onMain([&] {
        // Clearing watched_ first keeps forward and the agent-event handler from touching channels
        // while the client shuts down.
        watched_.clear();
        client_->disconnect();
        client_.reset();
    });
    host_->write("quit\n");
    // Gives the host about 5 s (500 × 10 ms) to leave on its own after quit before it is stopped.
    for (int i = 0; i < 500 && !host_->hasEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host_->stop();
    // Releasing the guard lets io_.run return once its queue drains, so the join can finish.
    work_.reset();
    thread_.join();
}

std::unique_ptr<TerminalChannel> QuorlinSystem::open() {
    return onMain([&]() -> std::unique_ptr<TerminalChannel> {
        const auto id = client_->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
        if (!id)
            throw std::runtime_error("the client requested no session");
        auto channel = std::make_unique<QuorlinChannel>(*this, *id);
        // watched_ holds a plain pointer starting at delivered 0; the channel removes it through
        // detach when closed.
        watched_[*id] = Watched{channel.get()};
        return channel;
    });
}

// Hands each watched session the bytes its scrollback gained since the last change, and ends
// those the host refused to start.
void QuorlinSystem::forward() {
    const auto& output = client_->terminalOutput();
    for (auto& [id, watched] : watched_) {
        const auto found = output.find(id);
        if (found == output.end() || found->second.totalBytes() == watched.delivered)
            continue;
        const auto fresh = found->second.slice(watched.delivered);
        // For example, with delivered 1000, totalBytes 5000 and only 3000 bytes left in the slice,
        // gained is 4000. So 1000 NULs go first, and the sink's offsets stay equal to the
        // scrollback's.
        const auto gained = found->second.totalBytes() - watched.delivered;
        // Bytes the scrollback dropped before they were seen are counted, not shown.
        if (static_cast<std::int64_t>(fresh.size()) < gained)
            watched.channel->output().append(std::string(gained - fresh.size(), '\0'));
        watched.channel->output().append(asText(fresh));
        watched.delivered = found->second.totalBytes();
    }
    // A failure naming a watched session stores its message under the channel's lock, because
    // failure() reads it from the bench thread, then ends the sink so pending waits stop.
    if (const auto& failure = client_->lastFailure(); failure && failure->sessionID) {
        if (const auto found = watched_.find(*failure->sessionID); found != watched_.end()) {
            {
                std::lock_guard guard(found->second.channel->mutex_);
                found->second.channel->failure_ = failure->message;
            }
            found->second.channel->output().end();
        }
    }
}

void QuorlinSystem::detach(const Uuid& id) {
    onMain([&] {
        watched_.erase(id);
        client_->closeSession(id);
    });
}

void QuorlinChannel::write(std::string_view bytes) {
    // The bytes are copied into the posted task because the view may not outlive this call; write
    // returns without waiting for the send.
    system_.main_->post([this, text = std::string(bytes)] { system_.client_->sendInput(id_, text); });
}

void QuorlinChannel::close() {
    // closed_ makes close idempotent, so an explicit close followed by the destructor detaches
    // only once.
    if (closed_)
        return;
    closed_ = true;
    system_.detach(id_);
}

std::string QuorlinChannel::failure() const {
    std::lock_guard guard(mutex_);
    return failure_;
}

} // namespace quorlin::bench
