/*
 * Two loopback fixtures for relay tests, each running its own io_context on a private thread
 * started last in the constructor, after its sockets are bound. ForgingRelay accepts WebSocket
 * clients, dials a relay on the given port for each, and pumps messages both ways. After each
 * welcome frame it forwards to a client, it injects one-byte datagram frames with random source
 * ids. StunTrap answers STUN binding requests with the endpoint of a second UDP socket and counts
 * whatever reaches that socket. The tests read the counters as atomics from their own thread.
 */
#pragma once

// Hostile relays and a stand-in STUN responder for the relay tests, all on 127.0.0.1.

#include "QuorlinRelay/Protocol/RelayFrame.hpp"
#include "QuorlinRelay/Protocol/StunMessage.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>

namespace quictransport::testing {

// A relay that forges source ids: it stands between its clients and a real quorlin-relay,
// passing every message on both ways, and right after the real relay welcomes a client it
// delivers `forged` datagrams of one byte to it, each from a fresh random id.
class ForgingRelay {
public:
    // Binding to port 0 lets the system pick a free port, which url() reports. The acceptor is
    // listening before the io thread starts.
    ForgingRelay(std::uint16_t realPort, std::size_t forged) : realPort_(realPort), forged_(forged) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The closes are posted so they run on the io thread, which alone touches acceptor_ and
    // sockets_. Waiting for the promise ensures they ran before stop() halts the context. The
    // closes fail pending reads and accepts, so the coroutines see errors and return.
    ~ForgingRelay() {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& weak : sockets_) {
                if (auto socket = weak.lock()) {
                    socket->close(ignored);
                }
            }
            done.set_value();
        });
        done.get_future().wait();
        io_.stop();
        thread_.join();
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Forged datagrams handed to the WebSocket so far.
    std::size_t delivered() const { return delivered_.load(); }

private:
    using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    // Sent in the response to the client and in the request to the relay, so both handshakes agree
    // on the subprotocol.
    static constexpr char subprotocol[] = "quorlin-relay-1";

    // Any accept error ends the loop, including the one caused by the destructor closing the
    // acceptor.
    boost::asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) {
                co_return;
            }
            boost::asio::co_spawn(io_, join(std::move(socket)), boost::asio::detached);
        }
    }

    // Each client gets its own upstream connection. The client handshake and the TCP connect are
    // both awaited before either error is checked, and any failure simply drops the pair.
    boost::asio::awaitable<void> join(boost::asio::ip::tcp::socket accepted) {
        namespace websocket = boost::beast::websocket;
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto client = std::make_shared<Socket>(std::move(accepted));
        auto real = std::make_shared<Socket>(io_);
        // The aliasing constructor shares ownership of the whole stream while pointing at its TCP
        // socket. The vector keeps only weak references, so it never holds a connection open.
        sockets_.push_back(
            std::shared_ptr<boost::asio::ip::tcp::socket>(client, &client->next_layer().socket()));
        sockets_.push_back(std::shared_ptr<boost::asio::ip::tcp::socket>(real, &real->next_layer().socket()));
        client->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
        }));
        auto [acceptError] = co_await client->async_accept(tuple);
        auto [connectError] = co_await real->next_layer().async_connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), realPort_), tuple);
        if (acceptError || connectError) {
            co_return;
        }
        real->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
        }));
        auto [upgradeError] =
            co_await real->async_handshake("127.0.0.1:" + std::to_string(realPort_), "/relay", tuple);
        if (upgradeError) {
            co_return;
        }
        client->binary(true);
        real->binary(true);
        // Relay-to-client runs in its own coroutine, while client-to-relay runs here, and each
        // holds shared ownership of both streams for as long as it runs.
        boost::asio::co_spawn(io_, pump(real, client, true), boost::asio::detached);
        co_await pump(client, real, false);
    }

    // Passes messages from `from` to `to`; towards the client, the flood follows the welcome.
    boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to,
                                      bool towardsClient) {
        namespace relay = quorlin::relay;
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        // A fixed seed makes the forged ids repeat from run to run. Each pump has its own
        // generator.
        std::mt19937_64 random(7);
        for (;;) {
            boost::beast::flat_buffer buffer;
            // On a read error the opposite TCP socket is closed, so the other pump's read fails as
            // well and both coroutines end.
            auto [readError, length] = co_await from->async_read(buffer, tuple);
            if (readError) {
                boost::system::error_code ignored;
                to->next_layer().socket().close(ignored);
                co_return;
            }
            auto [writeError, written] = co_await to->async_write(buffer.data(), tuple);
            if (writeError) {
                co_return;
            }
            if (!towardsClient) {
                continue;
            }
            // The buffer still holds the message just forwarded. A frame that fails to decode
            // counts as no welcome.
            const std::span<const std::uint8_t> frame(static_cast<const std::uint8_t*>(buffer.data().data()),
                                                      buffer.size());
            bool welcome = false;
            try {
                welcome = std::holds_alternative<relay::WelcomeFrame>(relay::RelayFrame::decode(frame));
            } catch (const relay::RelayFrameError&) {
            }
            if (!welcome) {
                continue;
            }
            // The one-byte payload of every forged datagram.
            const std::uint8_t garbage = 0x40;
            for (std::size_t i = 0; i < forged_; ++i) {
                relay::ReceivedDatagramFrame forged;
                // Every byte of the source id is drawn afresh, so each forged datagram claims a
                // different sender.
                for (auto& byte : forged.source) {
                    byte = static_cast<std::uint8_t>(random());
                }
                forged.payload = {&garbage, 1};
                const auto bytes = relay::RelayFrame::encode(forged);
                // Writes are awaited one at a time, so delivered_ counts only completed writes,
                // and a failed write ends the flood and the pump.
                auto [floodError, sent] = co_await to->async_write(boost::asio::buffer(bytes), tuple);
                if (floodError) {
                    co_return;
                }
                ++delivered_;
            }
        }
    }

    std::uint16_t realPort_;
    std::size_t forged_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    // Touched only on the io thread, by join and by the destructor's posted handler.
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::atomic<std::size_t> delivered_{0};
    std::thread thread_;
};

// A STUN responder on 127.0.0.1 that reports a public address of its own making: a trap socket
// that counts what reaches it. An endpoint told to ask it lists the trap among its candidates,
// so whatever a peer sends to the candidates it learnt shows up in the count.
class StunTrap {
public:
    StunTrap() {
        const auto loopback = boost::asio::ip::make_address("127.0.0.1");
        stun_.open(boost::asio::ip::udp::v4());
        stun_.bind({loopback, 0});
        trap_.open(boost::asio::ip::udp::v4());
        trap_.bind({loopback, 0});
        boost::asio::co_spawn(io_, answer(), boost::asio::detached);
        boost::asio::co_spawn(io_, count(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stops the context without closing the sockets; the pending receives are simply never
    // resumed.
    ~StunTrap() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t stunPort() const { return stun_.local_endpoint().port(); }
    boost::asio::ip::udp::endpoint trap() const { return trap_.local_endpoint(); }
    std::size_t answered() const { return answered_.load(); }
    std::size_t trapped() const { return trapped_.load(); }

private:
    // Datagrams that do not decode as binding requests are skipped. Every answer names the trap's
    // endpoint as the mapped address, whoever asked.
    boost::asio::awaitable<void> answer() {
        namespace relay = quorlin::relay;
        std::array<std::uint8_t, 1500> buffer{};
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            const auto length = co_await stun_.async_receive_from(boost::asio::buffer(buffer), from,
                                                                  boost::asio::use_awaitable);
            const auto transaction = relay::StunMessage::decodeBindingRequest({buffer.data(), length});
            if (!transaction) {
                continue;
            }
            const auto address = relay::StunAddress::ipv4(trap().address().to_v4().to_bytes(), trap().port());
            const auto response = relay::StunMessage::encodeBindingResponse(*transaction, address);
            co_await stun_.async_send_to(boost::asio::buffer(response), from, boost::asio::use_awaitable);
            // Counted only after the send completes.
            ++answered_;
        }
    }

    // Counts every datagram, whatever its content or sender.
    boost::asio::awaitable<void> count() {
        std::array<std::uint8_t, 1500> buffer{};
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            co_await trap_.async_receive_from(boost::asio::buffer(buffer), from, boost::asio::use_awaitable);
            ++trapped_;
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket stun_{io_};
    boost::asio::ip::udp::socket trap_{io_};
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> trapped_{0};
    std::thread thread_;
};

} // namespace quictransport::testing
