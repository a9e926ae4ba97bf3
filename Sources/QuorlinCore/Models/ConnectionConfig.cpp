/*
 * Encodes SSH tunnel specs and connection configurations as JSON. A configuration is one of six
 * variant cases; toJson builds that case's member object with a visitor and wraps it through
 * writeChoice under the name at the variant's index. fromJson reverses this with readChoice and
 * rebuilds the case through its factory; configCaseNames ties both directions together by
 * position.
 */
#include "QuorlinCore/Models/ConnectionConfig.hpp"

#include <array>

namespace quorlin {

Json SSHSpec::toJson() const {
    return json::ObjectWriter()
        .set("host", host)
        .set("user", user)
        .set("remotePort", remotePort)
        .set("localPort", localPort)
        .take();
}

SSHSpec SSHSpec::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    return {
        reader.required<std::string>("host"),
        reader.optional<std::string>("user"),
        reader.required<std::int64_t>("remotePort"),
        reader.required<std::int64_t>("localPort"),
    };
}

namespace {

// Member names of the cases, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 6> configCaseNames{"local",         "sshPTY",     "sshTunnelToHTTP",
                                                          "sshTunnelToWS", "directHTTP", "directWS"};

// Merges several lambdas into one callable, so that std::visit picks the operator() matching the
// active alternative's type.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// clang before 17 does not deduce the arguments of an aggregate template by itself.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

std::string ConnectionConfig::SSHPTY::destination() const {
    if (!user || host.find('@') != std::string::npos)
        return host;
    return *user + "@" + host;
}

Json ConnectionConfig::toJson() const {
    const auto payload = std::visit(
        Overloaded{
            [](const Local&) { return Json::object(); },
            [](const SSHPTY& c) {
                return json::ObjectWriter().set("host", c.host).set("user", c.user).take();
            },
            [](const SSHTunnelToHTTP& c) {
                return json::ObjectWriter().set("ssh", c.ssh).set("baseURL", c.baseURL).take();
            },
            [](const SSHTunnelToWS& c) {
                return json::ObjectWriter().set("ssh", c.ssh).set("url", c.url).take();
            },
            [](const DirectHTTP& c) { return json::ObjectWriter().set("baseURL", c.baseURL).take(); },
            [](const DirectWS& c) { return json::ObjectWriter().set("url", c.url).take(); },
        },
        value);
    // value.index() follows the order of the variant's alternatives, so configCaseNames must list
    // the cases in that same order, and a new case needs an entry in both.
    return json::writeChoice(configCaseNames[value.index()], payload);
}

ConnectionConfig ConnectionConfig::fromJson(const Json& value) {
    const auto [index, payload] = json::readChoice(value, configCaseNames);
    const json::ObjectReader reader(*payload);
    // Indices are positions in configCaseNames, so they match the variant order; the default
    // branch stands for index 5, directWS.
    switch (index) {
    case 0:
        // Local has no members, so its payload object is never read.
        return local();
    case 1:
        return sshPTY(reader.required<std::string>("host"), reader.optional<std::string>("user"));
    case 2:
        return sshTunnelToHTTP(reader.required<SSHSpec>("ssh"), reader.required<std::string>("baseURL"));
    case 3:
        return sshTunnelToWS(reader.required<SSHSpec>("ssh"), reader.required<std::string>("url"));
    case 4:
        return directHTTP(reader.required<std::string>("baseURL"));
    default:
        return directWS(reader.required<std::string>("url"));
    }
}

} // namespace quorlin
