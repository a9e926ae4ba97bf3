/*
 * Tests the JSON form and equality of ConnectionConfig, SSHSpec, TunnelState and RemoteHostConfig.
 * ConnectionConfig and TunnelState are each written as an object with one member naming the case,
 * and each case is checked against exact JSON and then dumped and read back. Reading throws
 * DecodingError for missing required fields, wrong types and ports that are not integers in range,
 * while unknown members and null optional fields are skipped. RemoteHostConfig holds an id, a
 * name, an enabled flag, a connection and an optional agent kind, and reports whether its
 * connection needs an SSH tunnel.
 */
#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinCore/Models/TunnelState.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// A fixed id used by host(), so that written JSON can be compared with a literal.
const Uuid hostID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// The positional fields are host, user, remote port and local port, matching the keys in the
// expected tunnel JSON.
const SSHSpec tunnel{"build-box", "ci", 8080, 18080};

// Goes through dumped text rather than only a Json value, so that both dumping and parsing are
// part of what must round-trip.
template <class T> T roundTrip(const T& value) {
    return json::read<T>(json::parse(json::dump(json::write(value))));
}

template <class T> std::string readFailure(std::string_view text) {
    try {
        json::read<T>(json::parse(text));
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "read without error";
}

// Only the connection varies: enabled is true and no default agent kind is set, which is what the
// lower-case read test compares against.
RemoteHostConfig host(ConnectionConfig connection) {
    return {hostID, "Studio", true, std::move(connection), std::nullopt};
}

TEST(ConnectionConfig, EveryCaseRoundTripsInItsEnvelope) {
    struct Case {
        ConnectionConfig connection;
        std::string_view json;
    };
    const Case cases[] = {
        {ConnectionConfig::local(), R"({"local":{}})"},
        {ConnectionConfig::sshPTY("mini.local"), R"({"sshPTY":{"host":"mini.local"}})"},
        {ConnectionConfig::sshPTY("mini.local", "ana"), R"({"sshPTY":{"host":"mini.local","user":"ana"}})"},
        {ConnectionConfig::sshTunnelToHTTP(tunnel, "http://127.0.0.1:18080/"),
         R"({"sshTunnelToHTTP":{"ssh":{"host":"build-box","user":"ci","remotePort":8080,"localPort":18080},
             "baseURL":"http://127.0.0.1:18080/"}})"},
        {ConnectionConfig::sshTunnelToWS({"h", std::nullopt, 0, -1}, "ws://127.0.0.1:1/s"),
         R"({"sshTunnelToWS":{"ssh":{"host":"h","remotePort":0,"localPort":-1},"url":"ws://127.0.0.1:1/s"}})"},
        {ConnectionConfig::directHTTP(""), R"({"directHTTP":{"baseURL":""}})"},
        {ConnectionConfig::directWS("not a url"), R"({"directWS":{"url":"not a url"}})"},
    };
    // Ports are not range-checked when written, so 0 and -1 survive. An absent user is left out of
    // the ssh object rather than written as null, and URLs are stored as given, even when empty or
    // not a URL.
    for (const auto& c : cases) {
        EXPECT_EQ(c.connection.toJson(), json::parse(c.json)) << c.json;
        EXPECT_EQ(roundTrip(c.connection), c.connection) << c.json;
    }
}

TEST(ConnectionConfig, EnvelopeNeedsExactlyOneKnownMember) {
    for (const auto* text : {R"({})", R"({"ssh":{}})", R"({"local":{},"directWS":{"url":"u"}})"}) {
        EXPECT_EQ(readFailure<ConnectionConfig>(text), invalidNumberOfKeysText) << text;
    }
    // Unknown members both inside and beside the single known case are skipped, so this reads as
    // local.
    EXPECT_EQ(json::read<ConnectionConfig>(json::parse(R"({"local":{"x":1},"comment":"lab"})")),
              ConnectionConfig::local());
}

TEST(ConnectionConfig, MissingOrNullUserReadsAsAbsent) {
    const auto missing = json::read<ConnectionConfig>(json::parse(R"({"sshPTY":{"host":"h"}})"));
    const auto null = json::read<ConnectionConfig>(json::parse(R"({"sshPTY":{"host":"h","user":null}})"));
    EXPECT_EQ(missing, null);
    EXPECT_EQ(missing, ConnectionConfig::sshPTY("h"));
}

TEST(ConnectionConfig, MalformedPayloadsFail) {
    // Covers a missing host, ssh or url field, a missing port, a fractional port, a string port
    // and a port too large for an integer, a wrong member name for directHTTP, and a payload that
    // is a string.
    for (const auto* text : {
             R"({"sshPTY":{"user":"u"}})",
             R"({"sshTunnelToHTTP":{"baseURL":"b"}})",
             R"({"sshTunnelToWS":{"ssh":{"host":"h","remotePort":1,"localPort":2}}})",
             R"({"sshTunnelToWS":{"ssh":{"host":"h","remotePort":1.5,"localPort":2},"url":"u"}})",
             R"({"sshTunnelToWS":{"ssh":{"host":"h","remotePort":"1","localPort":2},"url":"u"}})",
             R"({"sshTunnelToWS":{"ssh":{"host":"h","remotePort":1e30,"localPort":2},"url":"u"}})",
             R"({"sshTunnelToHTTP":{"ssh":{"host":"h","localPort":2},"baseURL":"b"}})",
             R"({"directHTTP":{"url":"u"}})",
             R"({"directWS":"u"})",
         }) {
        EXPECT_THROW(json::read<ConnectionConfig>(json::parse(text)), DecodingError) << text;
    }
}

TEST(ConnectionConfig, SSHDestinationJoinsUserOnlyWhenHostNamesNone) {
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"mini.local", std::nullopt, "mini.local"}, {"mini.local", "ana", "ana@mini.local"},
        {"bo@mini.local", "ana", "bo@mini.local"},  {"bo@mini.local", std::nullopt, "bo@mini.local"},
        {"mini.local", "", "@mini.local"},
    };
    // destination() prefixes user@ only when the host text has no @ of its own; an empty user
    // still adds the @, giving "@mini.local".
    for (const auto& [hostText, user, destination] : cases) {
        EXPECT_EQ((ConnectionConfig::SSHPTY{hostText, user}.destination()), destination) << hostText;
    }
}

TEST(SSHSpec, EqualityCountsEveryField) {
    EXPECT_NE(tunnel, (SSHSpec{"build-box", std::nullopt, 8080, 18080}));
    EXPECT_NE(tunnel, (SSHSpec{"build-box", "ci", 8081, 18080}));
    EXPECT_NE(tunnel, (SSHSpec{"build-box", "ci", 8080, 18081}));
    // The extreme int64 values survive a round trip, and empty host and user strings are kept
    // rather than dropped.
    EXPECT_EQ(roundTrip(SSHSpec{"", "", INT64_MIN, INT64_MAX}), (SSHSpec{"", "", INT64_MIN, INT64_MAX}));
}

TEST(TunnelState, EveryCaseRoundTripsInItsEnvelope) {
    const std::pair<TunnelState, std::string_view> cases[] = {
        {TunnelState::disconnected(), R"({"disconnected":{}})"},
        {TunnelState::connecting(), R"({"connecting":{}})"},
        {TunnelState::connected(), R"({"connected":{}})"},
        {TunnelState::degraded("Health check failed"), R"({"degraded":{"_0":"Health check failed"}})"},
        {TunnelState::degraded(""), R"({"degraded":{"_0":""}})"},
    };
    for (const auto& [state, text] : cases) {
        // degraded carries its reason under the key _0, and even an empty reason makes it differ
        // from every case without a reason.
        EXPECT_EQ(state.toJson(), json::parse(text)) << text;
        EXPECT_EQ(roundTrip(state), state) << text;
    }
    for (const auto& other :
         {TunnelState::disconnected(), TunnelState::connecting(), TunnelState::connected()}) {
        EXPECT_NE(TunnelState::degraded(""), other);
    }
}

TEST(TunnelState, MalformedEnvelopesFail) {
    EXPECT_EQ(readFailure<TunnelState>(R"({"connected":{},"connecting":{}})"), invalidNumberOfKeysText);
    EXPECT_EQ(readFailure<TunnelState>(R"({"up":{}})"), invalidNumberOfKeysText);
    // A degraded payload needs a non-null string under _0; a different key, a string payload or an
    // array payload throws.
    for (const auto* text :
         {R"({"degraded":{}})", R"({"degraded":{"_0":null}})", R"({"degraded":{"reason":"x"}})",
          R"({"degraded":"x"})", R"({"connected":[]})"}) {
        EXPECT_THROW(json::read<TunnelState>(json::parse(text)), DecodingError) << text;
    }
    // Extra keys in a case that has no fields are skipped, even one named _0.
    EXPECT_EQ(json::read<TunnelState>(json::parse(R"({"connected":{"_0":"x"},"note":1})")),
              TunnelState::connected());
}

TEST(RemoteHostConfig, RoundTripsAndLeavesOutAbsentAgentKind) {
    auto withKind = host(ConnectionConfig::sshPTY("mini"));
    withKind.defaultAgentKind = AgentKind::codex;
    for (const auto& config : {host(ConnectionConfig::local()), withKind,
                               host(ConnectionConfig::sshTunnelToWS(tunnel, "ws://127.0.0.1:18080"))}) {
        EXPECT_EQ(roundTrip(config), config);
    }
    // With no agent kind the written object has exactly four members: defaultAgentKind is left
    // out, not written as null.
    const auto written = host(ConnectionConfig::local()).toJson();
    EXPECT_EQ(written,
              json::parse(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Studio","enabled":true,
                                        "connection":{"local":{}}})"));
    EXPECT_EQ(withKind.toJson().at("defaultAgentKind"), "codex");
}

TEST(RemoteHostConfig, ReadsLowerCaseIdsAndNullAgentKind) {
    // The id is written upper case but read case-insensitively, so this lower-case id equals
    // hostID; a null agent kind and the unknown notes member are both accepted.
    const auto config = json::read<RemoteHostConfig>(json::parse(
        R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"Studio","enabled":true,
            "connection":{"local":{}},"defaultAgentKind":null,"notes":"x"})"));
    EXPECT_EQ(config, host(ConnectionConfig::local()));
}

TEST(RemoteHostConfig, MalformedEntriesFail) {
    using K = DecodingError::Kind;
    // Each case pins the error kind. A missing required key is keyNotFound, and a value that
    // cannot convert is dataCorrupted, as with an unknown agent kind, a wrongly capitalised one or
    // a bad id. A number given for a bool is typeMismatch, and null for the required bool is
    // valueNotFound.
    const std::pair<std::string_view, K> cases[] = {
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","connection":{"local":{}}})",
         K::keyNotFound},
        {R"({"name":"n","enabled":true,"connection":{"local":{}}})", K::keyNotFound},
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","enabled":true})", K::keyNotFound},
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","enabled":true,"connection":{"local":{}},
             "defaultAgentKind":"gemini"})",
         K::dataCorrupted},
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","enabled":true,"connection":{"local":{}},
             "defaultAgentKind":"Claude"})",
         K::dataCorrupted},
        {R"({"id":"not-a-uuid","name":"n","enabled":true,"connection":{"local":{}}})", K::dataCorrupted},
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","enabled":1,"connection":{"local":{}}})",
         K::typeMismatch},
        {R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","enabled":null,"connection":{"local":{}}})",
         K::valueNotFound},
    };
    for (const auto& [text, kind] : cases) {
        try {
            json::read<RemoteHostConfig>(json::parse(text));
            // Reached only if the read succeeds, which every case here counts as a failure.
            ADD_FAILURE() << "read: " << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), kind) << text;
        }
    }
}

TEST(RemoteHostConfig, EqualityCountsEveryField) {
    const auto base = host(ConnectionConfig::sshTunnelToHTTP(tunnel, "http://127.0.0.1:18080"));
    auto renamed = base;
    renamed.name = "Studio 2";
    auto disabled = base;
    disabled.enabled = false;
    auto withKind = base;
    withKind.defaultAgentKind = AgentKind::claude;
    auto otherID = base;
    // A random id is taken to differ from the fixed hostID.
    otherID.id = Uuid::random();
    auto otherURL = base;
    otherURL.connection = ConnectionConfig::sshTunnelToHTTP(tunnel, "http://127.0.0.1:18081");
    for (const auto& changed : {renamed, disabled, withKind, otherID, otherURL}) {
        EXPECT_NE(changed, base);
    }
}

TEST(RemoteHostConfig, OnlyTunnelKindsRequireATunnel) {
    const std::pair<ConnectionConfig, std::optional<SSHSpec>> cases[] = {
        {ConnectionConfig::local(), std::nullopt},
        {ConnectionConfig::sshPTY("h", "u"), std::nullopt},
        {ConnectionConfig::directHTTP("http://x"), std::nullopt},
        {ConnectionConfig::directWS("ws://x"), std::nullopt},
        {ConnectionConfig::sshTunnelToHTTP(tunnel, "http://x"), tunnel},
        {ConnectionConfig::sshTunnelToWS(tunnel, "ws://x"), tunnel},
    };
    // requiresTunnel is true exactly when sshSpec returns a value, and only the two tunnel kinds
    // return one.
    for (const auto& [connection, spec] : cases) {
        const auto config = host(connection);
        EXPECT_EQ(config.requiresTunnel(), spec.has_value()) << json::dump(connection.toJson());
        EXPECT_EQ(config.sshSpec(), spec) << json::dump(connection.toJson());
    }
}

} // namespace
} // namespace quorlin
