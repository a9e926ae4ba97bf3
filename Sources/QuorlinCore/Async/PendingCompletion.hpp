#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace quorlin {

namespace asio = boost::asio;

// The completion handler of one suspended asynchronous operation, kept until the event it waits
// for happens. Completing it is safe from any thread: the handler always runs on its own
// executor (never inline), and its cancellation slot is cleared there first, so a cancellation
// handler is never torn down while it runs or touched from a foreign thread. While pending it
// counts as outstanding work on that executor, so a context does not run dry under a waiter.
template <class... Args> class PendingCompletion {
public:
    PendingCompletion() = default;

    template <class Handler>
    explicit PendingCompletion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Resumes the waiter with the given result. At most once; a moved-from or empty value ignores it.
    void complete(boost::system::error_code error, Args... args) {
        if (auto impl = std::move(impl_))
            impl->complete(error, std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(boost::system::error_code error, Args... args) = 0;
    };

    template <class Handler> struct Impl final : Base {
        explicit Impl(Handler&& h)
            : handler(std::move(h)), work(asio::prefer(asio::get_associated_executor(handler),
                                                       asio::execution::outstanding_work.tracked)) {}

        void complete(boost::system::error_code error, Args... args) override {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [h = std::move(handler), w = std::move(work), error,
                                  values = std::make_tuple(std::move(args)...)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::apply([&](auto&&... v) { std::move(h)(error, std::move(v)...); }, std::move(values));
                (void)w;
            });
        }

        Handler handler;
        decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                              asio::execution::outstanding_work.tracked)) work;
    };

    std::unique_ptr<Base> impl_;
};

// Lets the cancellation of `handler` end one stored waiter: `take` runs under `owner->mutex` and
// moves the waiter's completion out of `owner` (leaving it empty when the waiter has already
// ended); that completion then gets operation_aborted outside the lock. The owner is held weakly,
// so a cancellation after the owner is gone does nothing.
template <class... Args, class Owner, class Handler, class Take>
void abortOnCancellation(Handler& handler, const std::shared_ptr<Owner>& owner, Take take) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected())
        return;
    slot.assign(
        [weak = std::weak_ptr<Owner>(owner), take = std::move(take)](asio::cancellation_type) mutable {
            auto locked = weak.lock();
            if (!locked)
                return;
            PendingCompletion<Args...> taken;
            {
                std::lock_guard inner(locked->mutex);
                taken = take(*locked);
            }
            taken.complete(asio::error::operation_aborted, Args{}...);
        });
}

} // namespace quorlin
