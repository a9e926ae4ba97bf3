#pragma once

#include <exception>
#include <string>
#include <string_view>

// The error banner's texts for the popover actions that can fail.
namespace quorlin::BannerTexts {

// A remote host that could not be removed, with the settings store's description of why.
std::string removeHostFailure(std::string_view hostName, std::string_view description);

// A terminal or agent that could not start: an agent error's own message, else a fixed opening
// and the error's description.
std::string startSessionFailure(const std::exception_ptr& failure);

// A relay setting that could not be saved; the host keeps the previous one.
std::string relaySaveFailure(std::string_view description);

// The launch-at-login switch could not be moved to `wanted`; the box shows what is in place.
std::string launchAtLoginFailure(bool wanted, std::string_view description);

} // namespace quorlin::BannerTexts
