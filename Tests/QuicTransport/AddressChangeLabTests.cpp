// A computer whose addresses come and go, and a computer that restarts, in network namespaces the
// tests build and delete themselves (root only; skipped where namespaces cannot be made).
#include "QuicTransport/detail/AddressWatch.hpp"
#include "Support/AddressLab.hpp"
#include "TransportTestSupport.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using quorlin::testing::AddressLab;

std::chrono::microseconds processCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toMicros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return toMicros(usage.ru_utime) + toMicros(usage.ru_stime);
}

// The endpoint's address watch on its own, listening in a namespace, counting its reports.
class WatchIn {
public:
    explicit WatchIn(const std::string& ns) {
        AddressLab::in(ns, [this] { started_ = watch_.start(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WatchIn() {
        boost::asio::post(io_, [this] {
            watch_.stop();
            work_.reset();
        });
        thread_.join();
    }

    bool started() const { return started_; }
    int reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Whether the count of reports reaches `count` within `limit`.
    bool waitFor(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reports_ >= count; });
    }
    // The count of reports once a second has passed without one: a change the kernel tells in
    // more than one burst (a slow machine spreads them) has then been reported to the end.
    int quietCount() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const int count = reports_;
            if (!changed_.wait_for(lock, std::chrono::seconds(1), [&] { return reports_ != count; }))
                return count;
        }
    }

private:
    void reported() {
        std::lock_guard lock(mutex_);
        ++reports_;
        changed_.notify_all();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    quictransport::detail::AddressWatch watch_{io_, [this] { reported(); }};
    bool started_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int reports_ = 0;
    std::thread thread_;
};

class AddressChangeLabTest : public TransportTest {
protected:
    void SetUp() override {
        if (const auto reason = AddressLab::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        lab.emplace();
    }

    void TearDown() override {
        host.reset();
        phone.reset();
        lab.reset();
    }

    // An endpoint on every IPv4 interface of the namespace, on `port` (0: any).
    static std::unique_ptr<Endpoint> bindIn(const std::string& ns, std::uint8_t seed,
                                            unsigned short port = 0) {
        auto options = loopbackOptions(seed);
        options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port)};
        std::unique_ptr<Endpoint> endpoint;
        AddressLab::in(ns, [&] { endpoint = Endpoint::bind(options); });
        return endpoint;
    }

    // The next address the endpoint reports, and how long it took to come.
    std::pair<EndpointAddress, std::chrono::milliseconds> nextAddress(const std::vector<std::string>& known,
                                                                      const std::function<void()>& change) {
        const auto started = std::chrono::steady_clock::now();
        auto waiting = host->asyncWaitAddressChange(known, boost::asio::use_future);
        change();
        EndpointAddress address;
        // A minute only ends a failed test; a loaded machine may run the kernel's notice late.
        if (waiting.wait_for(60s) == std::future_status::ready)
            address = waiting.get();
        else
            ADD_FAILURE() << "no change of address was reported";
        return {address, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)};
    }

    std::optional<AddressLab> lab;
    std::unique_ptr<Endpoint> host;
    std::unique_ptr<Endpoint> phone;
};

TEST_F(AddressChangeLabTest, TheEndpointReportsEveryAddressThatComesOrGoesAndSpendsNothingWithoutOne) {
    host = bindIn(lab->host(), 1);
    const auto port = std::to_string(host->boundAddresses().front().port());
    const std::string a = std::string(AddressLab::firstHostAddress) + ":" + port;
    const std::string b = "10.213.7.2:" + port;
    ASSERT_EQ(host->localAddress().directAddresses, std::vector<std::string>{a});

    // A second network: named within a few seconds (the watch settles a burst for 150 ms).
    auto [both, took] = nextAddress({a}, [&] { lab->addHostAddress("10.213.7.2"); });
    auto sorted = both.directAddresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{a, b}));
    EXPECT_LT(took, 5s);
    std::printf("figure: a new address was reported after %lld ms\n", static_cast<long long>(took.count()));

    auto [onlyB, _] =
        nextAddress(both.directAddresses, [&] { lab->removeHostAddress(AddressLab::firstHostAddress); });
    EXPECT_EQ(onlyB.directAddresses, std::vector<std::string>{b});

    auto [none, __] = nextAddress(onlyB.directAddresses, [&] { lab->removeHostAddress("10.213.7.2"); });
    EXPECT_TRUE(none.directAddresses.empty());

    // No address: the endpoint waits on the kernel's notifications, it does not poll. The process
    // (its I/O thread, this test's) uses next to no CPU while nothing happens.
    const auto before = processCpuTime();
    auto [back, ___] = nextAddress({}, [&] {
        std::this_thread::sleep_for(2s); // the window in which nothing may be spent
        lab->addHostAddress("10.213.7.3");
    });
    const auto spent = processCpuTime() - before;
    std::printf("figure: %lld us of CPU in 2 s without an address\n", static_cast<long long>(spent.count()));
    EXPECT_LT(spent, 200ms);
    EXPECT_EQ(back.directAddresses, std::vector<std::string>{"10.213.7.3:" + port});
}

// Whether every IPv6 address in the namespace has passed duplicate address detection: until
// then the kernel still tells of them, a change the watch rightly reports.
bool addressesSettled(const std::string& name) {
    FILE* ip = ::popen(("ip -n " + name + " -6 addr show tentative 2>&1").c_str(), "r");
    if (ip == nullptr)
        return false;
    std::string output;
    char buffer[256];
    while (const auto read = std::fread(buffer, 1, sizeof buffer, ip))
        output.append(buffer, read);
    return ::pclose(ip) == 0 && output.empty();
}

// A new way out (another gateway, the same addresses) is a change the port mapping must follow;
// the routes that come and go with every address are not.
TEST_F(AddressChangeLabTest, TheWatchReportsAChangeOfTheDefaultRouteAndNoOtherRoute) {
    lab->changeHostRoute("add default via 10.213.7.100");
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!addressesSettled(lab->host()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(100ms);
    WatchIn watch(lab->host());
    ASSERT_TRUE(watch.started());
    const struct {
        const char* change;
        bool reported;
    } cases[] = {{"add 10.99.0.0/16 via 10.213.7.100", false},
                 {"replace default via 10.213.7.101", true},
                 {"del default", true},
                 {"add default via 10.213.7.100", true},
                 {"add ::/0 via fe80::1 dev eth0", true},
                 {"add 2001:db8:99::/48 via fe80::1 dev eth0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const int before = watch.quietCount();
        lab->changeHostRoute(c.change);
        if (c.reported) {
            EXPECT_TRUE(watch.waitFor(before + 1, 60s));
        } else {
            // Many times the settle time: a report of this change would have come by now.
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(watch.reports(), before);
        }
    }
}

// Notifications that never pause (an address toggled as fast as the kernel takes it) are still
// reported while they go on, not only once they stop.
TEST_F(AddressChangeLabTest, AFloodOfNotificationsIsReportedWhileItLasts) {
    WatchIn watch(lab->host());
    ASSERT_TRUE(watch.started());
    std::atomic<bool> stop{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread flood([&] {
        // One ip process fed line by line: no process start between two changes. Should it end
        // early, the writes fail instead of killing the test.
        ::signal(SIGPIPE, SIG_IGN);
        FILE* ip = ::popen(("ip -n " + lab->host() + " -force -batch - >/dev/null 2>&1").c_str(), "w");
        if (ip == nullptr)
            return;
        // Longer than the wait below: a report that comes only once the flood ends is not one.
        const auto giveUp = started + 70s;
        while (!stop && std::chrono::steady_clock::now() < giveUp) {
            std::fputs("address add 10.213.7.50/24 dev eth0\naddress del 10.213.7.50/24 dev eth0\n", ip);
            std::fflush(ip);
        }
        ::pclose(ip);
    });
    const bool reportedDuringFlood = watch.waitFor(1, 60s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    stop = true;
    flood.join();
    EXPECT_TRUE(reportedDuringFlood) << "no report in 60 s of notifications";
    std::printf("figure: the first report during the flood came after %lld ms\n",
                static_cast<long long>(took.count()));
}

// A short list taken from the front (the pairing code's) keeps the addresses that last: the
// kernel lists its newest address first, here a deprecated one.
TEST_F(AddressChangeLabTest, StableIPv6AddressesComeBeforeDeprecatedOnes) {
    lab->addHostAddress6("2001:db8:7::1");
    lab->addHostAddress6("2001:db8:7::2", "preferred_lft 0");
    auto options = loopbackOptions(1);
    options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0)};
    AddressLab::in(lab->host(), [&] { host = Endpoint::bind(options); });
    const auto port = std::to_string(host->boundAddresses().front().port());
    EXPECT_EQ(host->localAddress().directAddresses,
              (std::vector<std::string>{"[2001:db8:7::1]:" + port, "[2001:db8:7::2]:" + port}));
}

TEST_F(AddressChangeLabTest, AnEndpointBoundToOneAddressNeverReportsAChange) {
    auto options = loopbackOptions(1);
    options.bindAddresses = {
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(AddressLab::firstHostAddress), 0)};
    AddressLab::in(lab->host(), [&] { host = Endpoint::bind(options); });
    const auto known = host->localAddress().directAddresses;
    const auto error = run([&]() -> awaitable<boost::system::error_code> {
        boost::asio::steady_timer giveUp(co_await boost::asio::this_coro::executor, 1s);
        giveUp.async_wait([&](const boost::system::error_code&) { host->close(); });
        lab->addHostAddress("10.213.7.2");
        auto [ended, address] = co_await host->asyncWaitAddressChange(known, asTuple);
        co_return ended;
    }());
    // Only the close ended the wait.
    EXPECT_EQ(error, make_error_code(Errc::endpointClosed));
}

TEST_F(AddressChangeLabTest, AClientLearnsOfARestartedHostFromItsNextSmallPacket) {
    host = bindIn(lab->host(), 1);
    const auto port = host->boundAddresses().front().port();
    phone = bindIn(lab->phone(), 2);
    struct Pair {
        std::shared_ptr<Connection> dialled;
        std::shared_ptr<Stream> phoneStream;
        std::shared_ptr<Connection> accepted;
        std::shared_ptr<Stream> hostStream;
    };
    auto pair = run([&]() -> awaitable<Pair> {
        Pair made;
        made.dialled = co_await phone->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        made.phoneStream = co_await made.dialled->asyncOpenStream(use_awaitable);
        made.accepted = co_await host->asyncAccept(use_awaitable);
        made.hostStream = co_await made.accepted->asyncAcceptStream(use_awaitable);
        co_await made.phoneStream->asyncWriteAll(bytesOf("hello"), use_awaitable);
        auto chunk = co_await made.hostStream->asyncRead(64, use_awaitable);
        EXPECT_EQ(chunk, bytesOf("hello"));
        co_return made;
    }());

    // The host dies without a word (its link is down while it goes) and comes back on the same
    // port with the same key, as a killed and restarted program does.
    lab->setHostLink(false);
    pair.hostStream.reset();
    pair.accepted.reset();
    host.reset();
    lab->setHostLink(true);
    host = bindIn(lab->host(), 1, port);

    // One small write (a packet well under 42 bytes) is enough: the restarted host answers it
    // with a stateless reset, and the client's connection ends at once.
    const auto started = std::chrono::steady_clock::now();
    const auto error = run([&]() -> awaitable<boost::system::error_code> {
        co_await pair.phoneStream->asyncWriteAll(bytesOf("?"), use_awaitable);
        auto [ended, chunk] = co_await pair.phoneStream->asyncRead(64, asTuple);
        co_return ended;
    }());
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("figure: the client learnt of the restart after %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_EQ(error, make_error_code(Errc::statelessReset));
    EXPECT_LT(took, 1s);
}

} // namespace
} // namespace quictransport::testing
