// The service proxy's secure loads against a real TLS server on loopback (openssl s_server),
// with a test certificate trusted through SSL_CERT_FILE.

#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"
#include "QuorlinCore/Connection/ServiceProxy.hpp"
#include "QuorlinCore/Connection/ServiceTexts.hpp"

#include "QuorlinCore/Connection/EventLoop.hpp"
#include "Support/SshServer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::EventLoop;

// `openssl s_server -www` with a fresh self-signed certificate for 127.0.0.1: it answers every
// request with a small status page.
class TLSServer {
public:
    TLSServer(const fs::path& folder, const std::string& name) {
        certificate = folder / (name + ".pem");
        const auto key = folder / (name + "-key.pem");
        const int made = support::runProgram(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key.string(), "-out", certificate.string(), "-days", "1", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (made != 0)
            throw std::runtime_error("openssl could not make a certificate");
        port = support::freeLoopbackPort();
        process = DefaultTunnelProcessSpawner().spawnTunnel(
            "/usr/bin/openssl",
            {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certificate.string(),
             "-key", key.string(), "-www", "-quiet"},
            nullptr);
        for (int i = 0; i < 500 && !support::acceptsConnections(port); ++i)
            std::this_thread::sleep_for(10ms);
    }

    fs::path certificate;
    std::uint16_t port = 0;
    std::shared_ptr<TunnelProcess> process; // killed when released
};

class ServiceTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "quorlin-tls-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        trusted_ = new TLSServer(folder_, "trusted");
        untrusted_ = new TLSServer(folder_, "untrusted");
        // The TLS settings read the trusted roots once, on first use, from here.
        setenv("SSL_CERT_FILE", trusted_->certificate.c_str(), 1);
    }

    static void TearDownTestSuite() {
        delete trusted_;
        delete untrusted_;
        fs::remove_all(folder_);
    }

    std::vector<ServiceFrame> framesOf(const std::string& address, std::size_t count) {
        const RemoteHostConfig host{Uuid::random(), "secure", true, ConnectionConfig::directHTTP(address),
                                    std::nullopt};
        auto proxy = ServiceProxy::create(Uuid::random(), host, {loop.main, loop.tasks.get_executor()});
        std::vector<ServiceFrame> frames;
        proxy->onFrame = [&](const ServiceFrame& frame) { frames.push_back(frame); };
        proxy->start();
        EXPECT_TRUE(loop.pumpUntil([&] { return frames.size() >= count; }));
        loop.pumpUntil([] { return false; }, 50ms);
        proxy->stop();
        return frames;
    }

    static fs::path folder_;
    static TLSServer* trusted_;
    static TLSServer* untrusted_;
    EventLoop loop;
};

fs::path ServiceTLSTest::folder_;
TLSServer* ServiceTLSTest::trusted_ = nullptr;
TLSServer* ServiceTLSTest::untrusted_ = nullptr;

TEST_F(ServiceTLSTest, AVerifiedPeerGivesItsPage) {
    const auto frames = framesOf("https://127.0.0.1:" + std::to_string(trusted_->port) + "/", 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, ServiceFrameKind::htmlSnapshot);
    EXPECT_NE(std::string(asText(frames[0].data)).find("<HTML>"), std::string::npos);
    EXPECT_EQ(frames[1].kind, ServiceFrameKind::state);
}

TEST_F(ServiceTLSTest, APeerThatDoesNotVerifyIsRefused) {
    const std::string cases[] = {
        // A certificate that no trusted root vouches for.
        "https://127.0.0.1:" + std::to_string(untrusted_->port) + "/",
        // A trusted certificate, but for another name.
        "https://localhost:" + std::to_string(trusted_->port) + "/",
    };
    for (const auto& address : cases) {
        const auto frames = framesOf(address, 1);
        ASSERT_EQ(frames.size(), 1u) << address;
        EXPECT_EQ(frames[0].kind, ServiceFrameKind::error);
        EXPECT_EQ(std::string(asText(frames[0].data)), serviceTexts::secureConnectionFailed) << address;
    }
}

} // namespace
} // namespace quorlin
