#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quorlin {

// Counts the keyring work in flight, on whatever thread it runs: each load or reset of the pairing
// identity and each wait for the endpoint key counts once, from its first keyring call to its
// last, so that the count does not drop between the calls of one piece of work. The popover uses it to say
// that the pairing code waits for the keyring (which may be showing its prompt to create or
// unlock it), and the program's end uses it to know that a thread is still inside the keyring
// library and must be left, not waited for.
//
// Threads: any thread may make and track calls; `onChange` runs on the thread whose call began or
// ended, so it should only hand the news on (post it to the GUI thread).
class KeyringActivity : public std::enable_shared_from_this<KeyringActivity> {
public:
    // Whether keyring work is in flight now.
    bool busy() const { return inFlight_.load() > 0; }

    // Runs after every start and end of a call; cleared with an empty function. Setting it waits
    // for a call of the previous one that is under way.
    void setOnChange(std::function<void()> handler);

    // Runs `call` counted as one piece of keyring work; returns or throws what it does.
    template <class Call> auto track(Call&& call) -> decltype(call()) {
        const Scope scope(*this);
        return call();
    }

    // `track` as a function for the engine's keyring worker and the endpoint key's loader. It
    // keeps this object alive.
    std::function<void(const std::function<void()>& work)> around();

private:
    class Scope {
    public:
        explicit Scope(KeyringActivity& activity) : activity_(activity) { activity_.began(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { activity_.ended(); }

    private:
        KeyringActivity& activity_;
    };

    void began();
    void ended();
    void announce();

    std::atomic<int> inFlight_{0};
    std::mutex handlerMutex_;
    std::function<void()> onChange_;
};

} // namespace quorlin
