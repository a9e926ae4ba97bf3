/*
 * Runs posted work serially on a strand of the given executor and tells whether the calling thread
 * is inside that strand.
 */
#include "QuorlinCore/Async/AsioMainExecutor.hpp"

#include <boost/asio/post.hpp>

namespace quorlin {

AsioMainExecutor::AsioMainExecutor(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)) {}

void AsioMainExecutor::post(std::function<void()> work) {
    asio::post(strand_, std::move(work));
}

bool AsioMainExecutor::isCurrent() const {
    return strand_.running_in_this_thread();
}

} // namespace quorlin
