#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

// The waits of the client's automatic retries, and when to stop.
namespace quorlin::TransportRetryPolicy {

// Seconds to wait before retries 1 to 5; there is no sixth automatic retry.
inline constexpr std::array<std::int64_t, 5> backoffSeconds{1, 2, 4, 8, 16};

// The wait before retry `afterRetryCount` (the first retry is 1); nothing for 0, negative counts and
// counts beyond the table, which means automatic retrying is exhausted.
std::optional<std::chrono::seconds> delay(std::int64_t afterRetryCount);

} // namespace quorlin::TransportRetryPolicy
