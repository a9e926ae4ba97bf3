/*
 * Maps a failed step to a code, a fixed detail sentence from TransportTexts and a retry flag. map
 * dispatches on the stage: configuration, active-connection and authentication failures have fixed
 * results, and bind failures look only at the error's type. Dial failures search the lower-cased
 * error text for keywords in a fixed priority order. isEndpointKeyFailure recognises the
 * key-related bind results by comparing the stored detail with two sentences, so those sentences
 * must stay exactly as mapBind sets them.
 */
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"

#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorlin::TransportFailureMapper {
namespace {

// The error's own description, lower-cased (ASCII) for the word search; empty for an error
// that has none.
std::string loweredDescription(const std::exception_ptr& error) {
    // Rethrowing is the only way to reach the object held by an exception_ptr. A thrown value that
    // is not a std::exception leaves the text empty, and empty text matches no keyword.
    std::string text;
    if (!error)
        return text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    // Only A to Z are changed and every other byte is kept, so the lower-case ASCII keywords match
    // regardless of case.
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Plain substring search, so "auth" also matches "authentication" and "unauthorized".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

TransportFailureDescriptor make(TransportFailureCode code, std::string_view detail, bool retryable) {
    return {code, std::string(detail), retryable};
}

// Only an IrohIdentityError changes the detail: storedKeyUnusable gets its own sentence and every
// other identity case gets keychainRefused. Any other error, or a null one, keeps the generic
// sentence. Bind failures are never retryable.
TransportFailureDescriptor mapBind(const std::exception_ptr& error) {
    auto detail = TransportTexts::endpointUnavailable;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const IrohIdentityError& identity) {
            detail = identity.which() == IrohIdentityError::Case::storedKeyUnusable
                         ? TransportTexts::storedKeyUnusable
                         : TransportTexts::keychainRefused;
        } catch (...) {
        }
    }
    return make(TransportFailureCode::endpointBind, detail, false);
}

// The order of tests decides the result: "certificate handshake timed out" hits the first test and
// becomes a non-retryable handshake failure, not a timeout. Under directOnly, every error that is
// neither about authentication nor a timeout becomes directOnlyUnreachable, even one that mentions
// a relay. Empty text gives directOnlyUnreachable under directOnly and unknown otherwise.
TransportFailureDescriptor mapDial(const std::exception_ptr& error, ConfiguredRelayPosture posture) {
    const auto text = loweredDescription(error);
    if (containsAny(text, {"auth", "handshake", "certificate"}))
        return make(TransportFailureCode::authenticationOrHandshake, TransportTexts::handshakeFailed, false);
    if (containsAny(text, {"timeout", "timed out"}))
        return make(TransportFailureCode::hostUnavailableOrTimeout, TransportTexts::timedOut, true);
    if (posture == ConfiguredRelayPosture::directOnly)
        return make(TransportFailureCode::directOnlyUnreachable, TransportTexts::noDirectRoute, true);
    if (containsAny(text, {"relay"}))
        return make(TransportFailureCode::relayUnreachable, TransportTexts::relayUnreachable, true);
    if (containsAny(text, {"unavailable", "refused", "unreachable", "offline"}))
        return make(TransportFailureCode::hostUnavailableOrTimeout, TransportTexts::hostUnreachable, true);
    return make(TransportFailureCode::unknown, TransportTexts::unknownFailure, false);
}

} // namespace

TransportFailureDescriptor map(const std::exception_ptr& error, TransportFailureStage stage,
                               ConfiguredRelayPosture posture) {
    switch (stage) {
    case TransportFailureStage::configuration:
        return make(TransportFailureCode::invalidPairingOrConfiguration, TransportTexts::invalidConfiguration,
                    false);
    case TransportFailureStage::endpointBind:
        return mapBind(error);
    case TransportFailureStage::dial:
        return mapDial(error, posture);
    case TransportFailureStage::activeConnection:
        return make(TransportFailureCode::transportInterruption, TransportTexts::interrupted, true);
    case TransportFailureStage::authentication:
        return make(TransportFailureCode::authenticationOrHandshake, TransportTexts::authenticationFailed,
                    false);
    }
    // Reached only for a stage value outside the enumerators.
    return make(TransportFailureCode::unknown, TransportTexts::unknownFailure, false);
}

bool isEndpointKeyFailure(const TransportDiagnosticSnapshot& snapshot) {
    // Compares an optional string with a string_view, so a snapshot without a detail compares
    // unequal and is not counted as a key failure.
    return snapshot.failureCode == TransportFailureCode::endpointBind &&
           (snapshot.sanitizedDetail == TransportTexts::keychainRefused ||
            snapshot.sanitizedDetail == TransportTexts::storedKeyUnusable);
}

} // namespace quorlin::TransportFailureMapper
