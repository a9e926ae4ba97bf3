#pragma once

namespace quorlin {

// Settings of the whole host process, made once at its start before any thread is started; the
// application and the headless bench host share them.
//
// The allocator gets at most two arenas: by default every thread that allocates may get one of
// its own (up to eight per core), each keeping freed memory resident, while the host's threads
// mostly hand small messages on and wait.
void configureHostProcess();

} // namespace quorlin
