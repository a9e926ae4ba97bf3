#pragma once

#include <string_view>

// Every text that a service session shows its client, in one place.
namespace quorlin::serviceTexts {

// The proxy's own.
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view unsupportedConnection = "Unsupported service connection";
inline constexpr std::string_view invalidServiceURL = "Invalid service URL";
inline constexpr std::string_view httpProbeFailed = "Service HTTP probe failed";
inline constexpr std::string_view invalidWebSocketURL = "Invalid WebSocket URL";

// Failures of the network, worded as the platform's URL loading words them.
inline constexpr std::string_view cannotConnect = "Could not connect to the server.";
inline constexpr std::string_view timedOut = "The request timed out.";
inline constexpr std::string_view hostNotFound = "A server with the specified hostname could not be found.";
inline constexpr std::string_view connectionLost = "The network connection was lost.";
inline constexpr std::string_view secureConnectionFailed =
    "An SSL error has occurred and a secure connection to the server cannot be made.";
inline constexpr std::string_view unsupportedURL = "unsupported URL";
inline constexpr std::string_view tooManyRedirects = "too many HTTP redirects";
inline constexpr std::string_view badServerResponse = "There was a bad response from the server.";
inline constexpr std::string_view closedByService = "The service closed the WebSocket connection.";

// What no frame may carry: a frame holds at most 16 MiB, and its data travels as Base64.
inline constexpr std::string_view pageTooLarge =
    "The page is larger than 8 MiB, more than a snapshot can carry.";
inline constexpr std::string_view messageTooLarge =
    "The service sent a WebSocket message larger than 1 MiB, more than a frame may carry.";

} // namespace quorlin::serviceTexts
