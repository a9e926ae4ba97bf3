#pragma once

// Shared by the tests of the live endpoint adapter: loopback binding, running a coroutine on a
// task pool from the test's thread, and a sleep that the test steps by hand.

#include "QuorlinCore/Async/PendingCompletion.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::testing {

using namespace std::chrono_literals;

inline Bytes keyFrom(std::uint8_t seed) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return key;
}

inline Bytes quorlinProtocol() {
    return Bytes(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end());
}

// Loopback only: these tests never leave the machine.
inline LiveEndpointOptions loopback(std::uint16_t port = 0, Sleep pathPollSleep = {}) {
    LiveEndpointOptions options;
    options.bindAddresses.emplace_back(asio::ip::make_address("127.0.0.1"), port);
    options.pathPollSleep = std::move(pathPollSleep);
    return options;
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <typename T>
asio::awaitable<void> settleInto(std::function<asio::awaitable<T>()> body,
                                 std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await body();
            promise->set_value();
        } else {
            promise->set_value(co_await body());
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

// Runs `body` as a task on `executor` and waits for its result on the test's thread; its
// exception is rethrown here. A body that does not end within `limit` is cancelled and fails.
template <typename T>
T runTask(const asio::any_io_executor& executor, std::function<asio::awaitable<T>()> body,
          std::chrono::milliseconds limit = 10s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto task = spawnTask(executor, [body = std::move(body), promise](TaskHandle) -> asio::awaitable<void> {
        return settleInto<T>(body, promise);
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        task.cancel();
        future.wait();
        throw std::runtime_error("the task did not end in time");
    }
    return future.get();
}

// A sleep that returns only when the test releases it (or its task is cancelled), so that the
// test decides when a path poller polls again.
class SteppedSleep {
public:
    Sleep sleep() {
        return [this](std::chrono::nanoseconds duration) { return wait(duration); };
    }

    // Ends the oldest waiting sleep; false when none waits.
    bool release() {
        PendingCompletion<> waiter;
        {
            std::lock_guard guard(mutex_);
            if (waiters_.empty())
                return false;
            waiter = std::move(waiters_.front().second);
            waiters_.pop_front();
        }
        waiter.complete({});
        return true;
    }

    std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiters_.size();
    }
    std::size_t calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<std::chrono::nanoseconds> durations() const {
        std::lock_guard guard(mutex_);
        return durations_;
    }

private:
    asio::awaitable<void> wait(std::chrono::nanoseconds duration) {
        auto initiation = [this, duration](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::uint64_t id = 0;
            {
                std::lock_guard guard(mutex_);
                id = ++lastID_;
                ++calls_;
                durations_.push_back(duration);
                waiters_.emplace_back(id, PendingCompletion<>(std::move(handler)));
            }
            if (slot.is_connected()) {
                slot.assign([this, id](asio::cancellation_type) {
                    PendingCompletion<> taken;
                    {
                        std::lock_guard guard(mutex_);
                        std::erase_if(waiters_, [&](auto& entry) {
                            if (entry.first != id)
                                return false;
                            taken = std::move(entry.second);
                            return true;
                        });
                    }
                    taken.complete(asio::error::operation_aborted);
                });
            }
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
    }

    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, PendingCompletion<>>> waiters_;
    std::uint64_t lastID_ = 0;
    std::size_t calls_ = 0;
    std::vector<std::chrono::nanoseconds> durations_;
};

} // namespace quorlin::testing
