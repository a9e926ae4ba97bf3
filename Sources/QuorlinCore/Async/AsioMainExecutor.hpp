#pragma once

#include "QuorlinCore/Async/MainExecutor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quorlin {

namespace asio = boost::asio;

// The main executor over an Asio executor (for a headless engine, the thread that runs its
// io_context): a strand keeps the work serial and in order even when several threads run the
// context.
class AsioMainExecutor final : public MainExecutor {
public:
    explicit AsioMainExecutor(const asio::any_io_executor& executor);

    void post(std::function<void()> work) override;

    // True when the calling thread is running work of this executor now.
    bool isCurrent() const;

private:
    asio::strand<asio::any_io_executor> strand_;
};

} // namespace quorlin
