/*
 * Limits the process's glibc allocator to two arenas through mallopt.
 */
#include "QuorlinCore/Host/HostProcess.hpp"

#include <malloc.h>

namespace quorlin {

namespace {
constexpr int kMallocArenas = 2;
}

void configureHostProcess() {
    ::mallopt(M_ARENA_MAX, kMallocArenas);
}

} // namespace quorlin
