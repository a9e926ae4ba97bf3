#pragma once

#include "ChildProcess.hpp"
#include "TerminalSystem.hpp"

#include "QuorlinCore/Async/AsioMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Client/ClientController.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <map>
#include <thread>

namespace quorlin::bench {

class QuorlinChannel;

// This system: the headless host engine in a process of its own and a client controller in the
// bench, over live QUIC on 127.0.0.1, paired and approved here. Sessions are terminals the
// client requests; their output is what the controller folds into its scrollback.
class QuorlinSystem final : public TerminalSystem {
public:
    // Starts the host (settings in `folder`, its log appended to `log`), pairs the client and
    // approves it; throws std::runtime_error when any step does not happen.
    QuorlinSystem(const std::string& folder, const std::string& log);
    ~QuorlinSystem() override;

    std::string name() const override { return "Quorlin (QUIC)"; }
    std::unique_ptr<TerminalChannel> open() override;
    std::vector<pid_t> serverProcesses() const override { return {host_->pid()}; }
    pid_t hostPid() const { return host_->pid(); }

    // Runs `work` on the client's main executor and waits for it.
    template <class F> auto onMain(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        main_->post([&task] { task(); });
        return result.get();
    }

private:
    friend class QuorlinChannel;
    void forward();
    void detach(const Uuid& id);

    std::unique_ptr<ChildProcess> host_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<AsioMainExecutor> main_ = std::make_shared<AsioMainExecutor>(io_.get_executor());
    TaskRuntime tasks_{2};
    std::thread thread_;
    std::shared_ptr<ClientController> client_;

    // Main executor only: the open channels and how much of each one's output they were given.
    struct Watched {
        QuorlinChannel* channel;
        std::int64_t delivered = 0;
    };
    std::map<Uuid, Watched> watched_;
};

// A terminal session of this system; its failure text is set when the host refused to start it.
class QuorlinChannel final : public TerminalChannel {
public:
    QuorlinChannel(QuorlinSystem& system, Uuid id) : system_(system), id_(id) {}
    ~QuorlinChannel() override { close(); }
    void write(std::string_view bytes) override;
    void close() override;
    std::string failure() const;

private:
    friend class QuorlinSystem;
    QuorlinSystem& system_;
    const Uuid id_;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::string failure_;
};

} // namespace quorlin::bench
