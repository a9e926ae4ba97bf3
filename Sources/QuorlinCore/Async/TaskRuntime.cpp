#include "QuorlinCore/Async/TaskRuntime.hpp"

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
    // One thread. What runs here waits for nothing: sessions' timers and control, the write
    // task of a backlogged stream, service proxies and the tunnel keeper, all asynchronous.
    // What may block has threads of its own (the endpoint key's load, a tunnel process's
    // reaper, request workers, the terminals), and a stream's bytes do not pass through here at
    // all (they go from the sender's thread to the transport and are read on the transport's
    // thread). A second thread would only add wake-ups: with several, every timer or completion
    // that the poller finds wakes another thread to take over the polling.
    static TaskRuntime runtime(1);
    return runtime;
}

} // namespace quorlin
