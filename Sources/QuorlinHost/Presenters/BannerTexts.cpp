/*
 * Builds the error banner's strings by joining fixed PopoverTexts pieces with a failure's
 * description. Only `startSessionFailure` looks at an exception itself; it rethrows it to learn
 * its type.
 */
#include "QuorlinHost/Presenters/BannerTexts.hpp"

#include "QuorlinCore/Agent/AgentSessionError.hpp"
#include "QuorlinHost/Presenters/PopoverTexts.hpp"

namespace quorlin::BannerTexts {

namespace {

// The description of a failure that is no std::exception and so carries none of its own.
constexpr std::string_view unknownError = "unknown error";

} // namespace

// Built as prefix, host name, infix, description, in that order, with nothing trimmed or escaped.
std::string removeHostFailure(std::string_view hostName, std::string_view description) {
    std::string text(PopoverTexts::removeHostFailurePrefix);
    text += hostName;
    text += PopoverTexts::removeHostFailureInfix;
    text += description;
    return text;
}

std::string startSessionFailure(const std::exception_ptr& failure) {
    std::string text(PopoverTexts::startSessionFailurePrefix);
    // A null exception_ptr has nothing to rethrow, so it gets the prefix and the unknown-error
    // text.
    if (!failure)
        return text + std::string(unknownError);
    try {
        std::rethrow_exception(failure);
    } catch (const AgentSessionError& error) {
        return error.userFacingMessage();
    } catch (const std::exception& error) {
        text += error.what();
    } catch (...) {
        text += unknownError;
    }
    return text;
}

std::string relaySaveFailure(std::string_view description) {
    std::string text(PopoverTexts::relaySaveFailurePrefix);
    text += description;
    text += PopoverTexts::relaySaveFailureSuffix;
    return text;
}

std::string launchAtLoginFailure(bool wanted, std::string_view description) {
    // `wanted` picks the on or the off prefix; the suffix is shared.
    std::string text(wanted ? PopoverTexts::launchAtLoginOnFailurePrefix
                            : PopoverTexts::launchAtLoginOffFailurePrefix);
    text += description;
    text += PopoverTexts::launchAtLoginFailureSuffix;
    return text;
}

} // namespace quorlin::BannerTexts
