/*
 * Builds a remote host's connection line by visiting the connection variant. Each kind gives its
 * fixed prefix from PopoverTexts followed by its host or address, except a local connection, which
 * is the bare "Local" text.
 */
#include "QuorlinHost/Presenters/HostConnectionLabel.hpp"

#include "QuorlinHost/Presenters/PopoverTexts.hpp"

#include <variant>

namespace quorlin {

namespace {

std::string joined(std::string_view prefix, std::string_view rest) {
    std::string text(prefix);
    text += rest;
    return text;
}

// Both SSH tunnel kinds name the remote host and the remote port. For example, host "build" with
// port 8080 gives "SSH HTTP · build:8080".
std::string tunnelLabel(std::string_view prefix, const SSHSpec& ssh) {
    return joined(prefix, ssh.host + ":" + std::to_string(ssh.remotePort));
}

} // namespace

std::string hostConnectionLabel(const ConnectionConfig& connection) {
    namespace T = PopoverTexts;
    struct Visitor {
        std::string operator()(const ConnectionConfig::Local&) const {
            return std::string(T::localConnection);
        }
        std::string operator()(const ConnectionConfig::SSHPTY& c) const {
            return joined(T::sshPTYPrefix, c.host);
        }
        std::string operator()(const ConnectionConfig::SSHTunnelToHTTP& c) const {
            return tunnelLabel(T::sshHTTPPrefix, c.ssh);
        }
        std::string operator()(const ConnectionConfig::SSHTunnelToWS& c) const {
            return tunnelLabel(T::sshWSPrefix, c.ssh);
        }
        std::string operator()(const ConnectionConfig::DirectHTTP& c) const {
            return joined(T::directHTTPPrefix, c.baseURL);
        }
        std::string operator()(const ConnectionConfig::DirectWS& c) const {
            return joined(T::directWSPrefix, c.url);
        }
    };
    // std::visit needs the Visitor to accept every alternative of the variant, so a new connection
    // kind has to be handled here before this compiles.
    return std::visit(Visitor{}, connection.value);
}

} // namespace quorlin
