// g++ 12 at -O2 reports a "potential null pointer dereference" inside Asio's type-erased
// executor comparison (and the standard library code it inlines), on paths that cannot be taken.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "QuorlinCore/Async/TaskRuntime.hpp"

#include <algorithm>
#include <thread>
#pragma GCC diagnostic pop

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
