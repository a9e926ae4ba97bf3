/*
 * Fills byte buffers with random data. fill tries getrandom first. Only when getrandom reports an
 * error other than an interruption does it refill the whole span from OpenSSL's RAND_bytes. bytes
 * allocates a Bytes of the requested size and fills it that way.
 */
#include "QuorlinCore/Coding/SecureRandom.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <sys/random.h>

namespace quorlin::secureRandom {
namespace {

// getrandom(2) returns at most 32 MiB - 1 per call and may be interrupted; loop until done.
bool fillFromKernel(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool fillFromOpenSSL(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int count, so a span longer than INT_MAX is drawn in chunks of at
        // most INT_MAX bytes.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            return false;
        }
        done += chunk;
    }
    return true;
}

} // namespace

void fill(std::span<std::uint8_t> out) {
    // An empty span returns at once, before either source is asked.
    if (out.empty() || fillFromKernel(out) || fillFromOpenSSL(out)) {
        return;
    }
    throw SecureRandomError("no secure random source is available");
}

Bytes bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

} // namespace quorlin::secureRandom
