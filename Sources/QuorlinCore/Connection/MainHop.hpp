#pragma once

#include "QuorlinCore/Async/MainExecutor.hpp"
#include "QuorlinCore/Async/PendingCompletion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace quorlin {

// Runs `work` on the main executor and resumes the calling task, on the task's own executor,
// with its result. Objects bound to the main executor keep their state there; their tasks wait
// and do I/O elsewhere and come here for every step that reads or changes that state. `work`
// must not throw. A main executor that is destroyed before it runs the work ends the task.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> onMain(const std::shared_ptr<MainExecutor>& main,
                                                           Work work) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a
        // co_await expression twice.
        auto initiation = [main, work = std::move(work)](auto handler) mutable {
            auto completion = std::make_shared<PendingCompletion<>>(std::move(handler));
            main->post([completion, work = std::move(work)]() mutable {
                work();
                completion->complete({});
            });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
    } else {
        auto initiation = [main, work = std::move(work)](auto handler) mutable {
            auto completion = std::make_shared<PendingCompletion<Result>>(std::move(handler));
            main->post([completion, work = std::move(work)]() mutable { completion->complete({}, work()); });
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(boost::system::error_code, Result)>(
            std::move(initiation), asio::use_awaitable);
    }
}

// A strong reference that a task running off the main executor holds to an object that must be
// destroyed on the main executor: each copy lets go of its object there, however and wherever
// the task ends.
template <class T> class MainReleased {
public:
    MainReleased(std::shared_ptr<T> object, std::shared_ptr<MainExecutor> main)
        : object_(std::move(object)), main_(std::move(main)) {}
    MainReleased(const MainReleased&) = default;
    MainReleased(MainReleased&&) noexcept = default;
    MainReleased& operator=(const MainReleased&) = delete;
    MainReleased& operator=(MainReleased&&) = delete;

    ~MainReleased() {
        if (object_ && main_)
            main_->post([object = std::move(object_)]() mutable { object.reset(); });
    }

    T* operator->() const { return object_.get(); }

private:
    std::shared_ptr<T> object_;
    std::shared_ptr<MainExecutor> main_;
};

} // namespace quorlin
