#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorlin {

// How one SSH tunnel is made. Nothing here is checked: whoever starts the tunnel refuses what
// it cannot use (an empty host, a port outside 1...65535).
struct SSHSpec {
    // The destination handed to the SSH client unchanged.
    std::string host;
    std::optional<std::string> user;
    // Port on the remote machine's loopback address that the tunnel reaches.
    std::int64_t remotePort = 0;
    // Port on this machine's loopback address where the tunnel listens and is probed.
    std::int64_t localPort = 0;

    Json toJson() const;
    static SSHSpec fromJson(const Json& value);
    bool operator==(const SSHSpec&) const = default;
};

// How a configured remote machine is reached. Service addresses are kept as the text the user
// wrote; only the session that uses one parses it.
struct ConnectionConfig {
    // No connection details: no session runs there, and the host list shows it as connected.
    struct Local {
        bool operator==(const Local&) const = default;
    };
    // Terminal and agent sessions over SSH.
    struct SSHPTY {
        std::string host;
        std::optional<std::string> user;

        // What the SSH client is given: `host` as it is when it already names a user or no
        // user is configured, else "user@host".
        std::string destination() const;
        bool operator==(const SSHPTY&) const = default;
    };
    // A web service fetched over HTTP through a tunnel kept open while the host is enabled.
    struct SSHTunnelToHTTP {
        SSHSpec ssh;
        std::string baseURL;
        bool operator==(const SSHTunnelToHTTP&) const = default;
    };
    // A web-socket service streamed through such a tunnel.
    struct SSHTunnelToWS {
        SSHSpec ssh;
        std::string url;
        bool operator==(const SSHTunnelToWS&) const = default;
    };
    // A web service fetched over HTTP without a tunnel.
    struct DirectHTTP {
        std::string baseURL;
        bool operator==(const DirectHTTP&) const = default;
    };
    // A web-socket service without a tunnel.
    struct DirectWS {
        std::string url;
        bool operator==(const DirectWS&) const = default;
    };

    using Case = std::variant<Local, SSHPTY, SSHTunnelToHTTP, SSHTunnelToWS, DirectHTTP, DirectWS>;

    Case value;

    static ConnectionConfig local() { return {Local{}}; }
    static ConnectionConfig sshPTY(std::string host, std::optional<std::string> user = std::nullopt) {
        return {SSHPTY{std::move(host), std::move(user)}};
    }
    static ConnectionConfig sshTunnelToHTTP(SSHSpec ssh, std::string baseURL) {
        return {SSHTunnelToHTTP{std::move(ssh), std::move(baseURL)}};
    }
    static ConnectionConfig sshTunnelToWS(SSHSpec ssh, std::string url) {
        return {SSHTunnelToWS{std::move(ssh), std::move(url)}};
    }
    static ConnectionConfig directHTTP(std::string baseURL) { return {DirectHTTP{std::move(baseURL)}}; }
    static ConnectionConfig directWS(std::string url) { return {DirectWS{std::move(url)}}; }

    Json toJson() const;
    static ConnectionConfig fromJson(const Json& value);
    bool operator==(const ConnectionConfig&) const = default;
};

} // namespace quorlin
