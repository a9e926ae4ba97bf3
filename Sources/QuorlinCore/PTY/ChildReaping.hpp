#pragma once

#include <sys/types.h>

namespace quorlin {

// Takes over a child process that was signalled but could not be reaped in time (it is stuck in
// the kernel). It is reaped by a later call of `reapAbandonedChildren`, so that no zombie stays
// behind without a thread having to wait for it.
void reapLater(pid_t pid);

// Reaps every child handed to `reapLater` that has ended by now. Never blocks.
void reapAbandonedChildren();

} // namespace quorlin
