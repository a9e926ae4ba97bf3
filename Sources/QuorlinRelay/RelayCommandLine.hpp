#pragma once

#include "QuorlinRelay/RelaySettings.hpp"

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlin::relay {

// A command line the relay cannot run with; the text says what is wrong (never a token).
class RelayCommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the command line names that cannot be read: the command line is right, the machine is
// not, so the program says so without its usage. The text names the file and the system's reason.
class RelayFileError : public RelayCommandLineError {
public:
    using RelayCommandLineError::RelayCommandLineError;
};

// The options of `quorlin-relay` (docs/relay.md, "Running quorlin-relay").
class RelayCommandLine {
public:
    static constexpr const char* tokenVariable = "QUORLIN_RELAY_TOKEN";

    using Environment = std::function<std::optional<std::string>(const char* name)>;

    // Settings from the arguments after the program name. The token comes from --token-file, else
    // from the environment variable. Throws RelayCommandLineError, a RelayFileError when the token
    // file cannot be read.
    static RelaySettings parse(std::span<const std::string_view> arguments, const Environment& environment);

    static std::string usage();
};

} // namespace quorlin::relay
