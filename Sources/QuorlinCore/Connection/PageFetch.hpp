#pragma once

#include "QuorlinCore/Connection/ServiceURL.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quorlin {

// What one page load gave.
struct PageResult {
    // The final answer's status and its body, when an answer came.
    std::optional<unsigned> status;
    std::string body;
    // Why no answer came (a failure's description), when none did.
    std::string failure;
};

// Loads `url` (http or https) with a GET on the calling task's executor and waits for the whole
// body, following redirects (at most ServiceNetwork::maximumRedirects). A body larger than
// ServiceNetwork::maximumPageBytes is a failure, as is an https peer that does not verify. An
// answer that is no HTTP comes back as a status of 0.
boost::asio::awaitable<PageResult> fetchPage(ServiceURL url);

} // namespace quorlin
