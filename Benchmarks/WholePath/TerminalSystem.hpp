#pragma once

#include "OutputSink.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::bench {

// One terminal session as its client sees it: bytes typed in, bytes read back.
class TerminalChannel {
public:
    virtual ~TerminalChannel() = default;
    // Sends keystrokes to the session.
    virtual void write(std::string_view bytes) = 0;
    // Ends the session from the client's side; returns without waiting for the server.
    virtual void close() = 0;
    OutputSink& output() { return output_; }

protected:
    OutputSink output_;
};

// One way of using a terminal on this machine from a client, set up and ready: a connection that
// sessions are opened on, and the server processes that serve it.
class TerminalSystem {
public:
    virtual ~TerminalSystem() = default;
    virtual std::string name() const = 0;
    // Opens a new session; returns once the request is on its way, before any output.
    virtual std::unique_ptr<TerminalChannel> open() = 0;
    // The processes that serve the client now (not the shells they run): what server CPU time
    // and memory are read from.
    virtual std::vector<pid_t> serverProcesses() const = 0;
};

} // namespace quorlin::bench
