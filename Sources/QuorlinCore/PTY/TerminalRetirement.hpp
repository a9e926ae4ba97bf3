#pragma once

#include <functional>

namespace quorlin::pty_detail {

// Runs `task` on a thread of the process-wide set that finishes the work of destroyed
// terminals (their stop procedures and threads), so that destroying a terminal never waits.
// Those threads are joined when the next task is handed over after they end, and at exit.
void retire(std::function<void()> task);

// Makes the process-wide set if it does not exist yet. Called by every new terminal, so that the
// set outlives, at exit, even a terminal with static storage.
void prepareRetirement();

// True once the process is exiting: work left by destroyed terminals then gives up instead of
// holding the exit back.
bool processIsExiting();

} // namespace quorlin::pty_detail
