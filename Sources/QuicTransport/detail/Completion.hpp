#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quictransport::detail {

template <typename Signature> class Completion;

// The pending completion of one asynchronous operation, with the handler's type erased. It is
// created on the caller's thread, finished on the endpoint's I/O thread, and always runs the
// handler on the handler's own executor (never inline), keeping that executor's work count up
// while the operation waits. A handler without an executor of its own runs on Asio's system
// executor, never on the endpoint's thread, which may already have stopped.
template <typename... Args> class Completion<void(Args...)> {
public:
    Completion() = default;

    template <typename Handler,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
    explicit Completion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) noexcept = default;

    explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

    // Installs what a cancellation request does. Must run on the initiating thread, before the
    // operation is handed to the I/O thread; the function then runs on the emitting thread.
    template <typename Function> void onCancel(Function function) {
        auto slot = impl_->slot();
        if (slot.is_connected()) {
            slot.assign([function = std::move(function)](boost::asio::cancellation_type type) mutable {
                if (type != boost::asio::cancellation_type::none) {
                    function();
                }
            });
        }
    }

    void complete(Args... args) {
        if (auto impl = std::move(impl_)) {
            impl->post(std::move(args)...);
        }
    }

    // Completes with what producer returns, calling it on the handler's executor just before the
    // handler: work such as copying a result then happens on the waiting thread, not this one.
    void completeWith(std::function<std::tuple<Args...>()> producer) {
        if (auto impl = std::move(impl_)) {
            impl->postProduced(std::move(producer));
        }
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual boost::asio::cancellation_slot slot() = 0;
        virtual void post(Args... args) = 0;
        virtual void postProduced(std::function<std::tuple<Args...>()> producer) = 0;
    };

    template <typename Handler> struct Impl final : Base {
        explicit Impl(Handler h)
            : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(
                                         handler, boost::asio::system_executor()))) {}

        boost::asio::cancellation_slot slot() override {
            return boost::asio::get_associated_cancellation_slot(handler);
        }

        void post(Args... args) override {
            auto executor = work.get_executor();
            boost::asio::post(executor, [h = std::move(handler), ... values = std::move(args)]() mutable {
                // The slot is cleared where cancellations are emitted, so the two never race.
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(values)...);
            });
            work.reset();
        }

        void postProduced(std::function<std::tuple<Args...>()> producer) override {
            auto executor = work.get_executor();
            boost::asio::post(executor, [h = std::move(handler), producer = std::move(producer)]() mutable {
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::apply([&h](auto&&... values) { std::move(h)(std::move(values)...); }, producer());
            });
            work.reset();
        }

        Handler handler;
        boost::asio::executor_work_guard<
            boost::asio::associated_executor_t<Handler, boost::asio::system_executor>>
            work;
    };

    std::unique_ptr<Base> impl_;
};

} // namespace quictransport::detail
