#pragma once

#include "QuicTransport/Connection.hpp"

#include "QuicTransport/detail/Completion.hpp"
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quictransport {

// The bidirectional stream of a Connection: a send half (write, finish) and a receive half
// (read). One read may wait at a time; writes queue in call order. Asynchronous operations
// behave as described at Endpoint.
class Stream {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ReadSignature = void(boost::system::error_code, Bytes);
    using DoneSignature = void(boost::system::error_code);

    const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }

    // The next bytes from the peer, at most limit of them (a limit of 0 counts as 1); an empty
    // result means the peer finished its sending direction and everything was read. Bytes that
    // arrived before the connection ended are still read first. Errors: Errc::streamReset,
    // operationInProgress, and the connection's end (idleTimeout, connectionClosed, ...).
    template <typename Token> auto asyncRead(std::size_t limit, Token&& token) {
        return boost::asio::async_initiate<Token, ReadSignature>(
            [connection = connection_](auto handler, std::size_t most) {
                startRead(connection, most, detail::Completion<ReadSignature>(std::move(handler)));
            },
            token, limit);
    }

    // Queues all the bytes, in call order, and completes once at most about a megabyte of this
    // stream is still waiting to be sent. Cancelling ends the wait only: the bytes still go out.
    // Errors: Errc::writeAfterFinish, streamStopped, and the connection's end.
    template <typename Token> auto asyncWriteAll(Bytes bytes, Token&& token) {
        return asyncWriteAll(std::make_shared<const Bytes>(std::move(bytes)), std::forward<Token>(token));
    }

    // The same for bytes the caller shares: they are kept, not copied, until the peer has them,
    // and must not change meanwhile.
    template <typename Token> auto asyncWriteAll(std::shared_ptr<const Bytes> bytes, Token&& token) {
        return boost::asio::async_initiate<Token, DoneSignature>(
            [connection = connection_](auto handler, std::shared_ptr<const Bytes> data) {
                startWrite(connection, std::move(data),
                           detail::Completion<DoneSignature>(std::move(handler)));
            },
            token, std::move(bytes));
    }

    // Ends the sending direction after the queued bytes; completes when that end has been sent.
    template <typename Token> auto asyncFinish(Token&& token) {
        return boost::asio::async_initiate<Token, DoneSignature>(
            [connection = connection_](auto handler) {
                startFinish(connection, detail::Completion<DoneSignature>(std::move(handler)));
            },
            token);
    }

    // Bytes written and not yet acknowledged by the peer, queued or on their way: what the
    // stream holds of this end's memory. None once the connection has closed. Any thread.
    std::uint64_t unacknowledgedBytes() const noexcept;

private:
    friend class Connection;
    explicit Stream(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    static void startRead(const std::shared_ptr<Connection>& connection, std::size_t limit,
                          detail::Completion<ReadSignature> handler);
    static void startWrite(const std::shared_ptr<Connection>& connection, std::shared_ptr<const Bytes> bytes,
                           detail::Completion<DoneSignature> handler);
    static void startFinish(const std::shared_ptr<Connection>& connection,
                            detail::Completion<DoneSignature> handler);

    std::shared_ptr<Connection> connection_;
};

} // namespace quictransport
