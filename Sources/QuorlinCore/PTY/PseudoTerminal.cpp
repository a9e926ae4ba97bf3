/*
 * Forwards each public member of PseudoTerminal to a TerminalCore, which owns all state and
 * threads. The core lives in a shared_ptr because its threads capture it through shared_from_this
 * and can outlive the owner. The destructor calls release, which hands the teardown to another
 * thread and returns without waiting for any of them.
 */
#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include "QuorlinCore/PTY/TerminalCore.hpp"

#include <cstdlib>

namespace quorlin {

// make_shared is needed: the core's shared_from_this only works once a shared_ptr owns it.
PseudoTerminal::PseudoTerminal(Backing backing)
    : core_(std::make_shared<pty_detail::TerminalCore>(backing)) {}

PseudoTerminal::~PseudoTerminal() {
    // The core survives this destructor for as long as its threads still hold it.
    core_->release();
}

bool PseudoTerminal::awaitIdle() {
    return core_->awaitIdle();
}

bool PseudoTerminal::isRunning() const {
    return core_->isRunning();
}

PseudoTerminal::ExitHandler PseudoTerminal::onExit() const {
    return core_->exitHandler();
}

void PseudoTerminal::setOnExit(ExitHandler handler) {
    core_->setExitHandler(std::move(handler));
}

void PseudoTerminal::setOnOutputBurstEnd(BurstEndHandler handler) {
    core_->setBurstEndHandler(std::move(handler));
}

void PseudoTerminal::start(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& workingDirectory,
                           const std::optional<std::map<std::string, std::string>>& environment,
                           OutputHandler onOutput) {
    core_->start(executable, arguments, workingDirectory, environment, std::move(onOutput));
}

void PseudoTerminal::startShell(OutputHandler onOutput) {
    // A present but empty SHELL is used as it is, and the spawn then fails.
    const char* shell = std::getenv("SHELL");
    // Passes no working directory or extra environment; with SHELL unset, argv becomes
    // {"/bin/bash", "-i"}.
    start(shell != nullptr ? std::string(shell) : std::string("/bin/bash"), {"-i"}, std::nullopt,
          std::nullopt, std::move(onOutput));
}

void PseudoTerminal::write(ByteView bytes) {
    core_->write(bytes);
}

void PseudoTerminal::write(std::string_view text) {
    // Takes the same path as the byte overload.
    core_->write(asBytes(text));
}

void PseudoTerminal::setOutputPaused(bool paused) {
    core_->setOutputPaused(paused);
}

void PseudoTerminal::setWindowSize(int columns, int rows) {
    core_->setWindowSize(columns, rows);
}

void PseudoTerminal::interrupt() {
    core_->interrupt();
}

void PseudoTerminal::stop() {
    core_->stop();
}

void PseudoTerminal::stopAndWait() {
    core_->stopAndWait();
}

std::chrono::duration<double> PseudoTerminal::gracefulExitTimeout() const {
    return core_->gracefulExitTimeout();
}

void PseudoTerminal::setGracefulExitTimeout(std::chrono::duration<double> timeout) {
    core_->setGracefulExitTimeout(timeout);
}

} // namespace quorlin
