#include "QuorlinCore/Async/TaskRuntime.hpp"

#include <algorithm>
#include <thread>

namespace quorlin {

TaskRuntime::TaskRuntime(std::size_t threadCount) : pool_(threadCount) {}

TaskRuntime::~TaskRuntime() {
    pool_.stop();
    pool_.join();
}

asio::any_io_executor TaskRuntime::executor() {
    return pool_.get_executor();
}

TaskRuntime& TaskRuntime::shared() {
    // Transport work is I/O bound: a few threads keep one slow callback from stalling the rest
    // without growing with the machine.
    static TaskRuntime runtime(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
    return runtime;
}

} // namespace quorlin
