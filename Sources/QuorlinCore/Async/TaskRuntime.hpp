#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace quorlin {

namespace asio = boost::asio;

// A pool of threads that runs asynchronous tasks (never the main executor's work). It owns its
// threads: the destructor stops the pool and joins them; tasks still suspended then are
// abandoned, so owners stop their tasks first.
class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t threadCount);
    ~TaskRuntime();

    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    asio::any_io_executor executor();

    // The process-wide pool that sessions use unless they are given another executor; started
    // on first use with one thread, joined at process exit.
    static TaskRuntime& shared();

private:
    asio::thread_pool pool_;
};

} // namespace quorlin
