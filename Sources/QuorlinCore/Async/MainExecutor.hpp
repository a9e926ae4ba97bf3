#pragma once

#include <functional>

namespace quorlin {

// The main serial executor: where controllers keep their state. Work posted to it runs one
// piece at a time, strictly in the order it was posted, never inline in `post`. `post` may be
// called from any thread.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;

    virtual void post(std::function<void()> work) = 0;
};

} // namespace quorlin
