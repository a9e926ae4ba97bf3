/*
 * Encodes and decodes the one message type as a single-key JSON object that names its kind.
 * Decoding picks each kind's reader from a table built at compile time in the order of the payload
 * variant. Terminal frames take their own text form, and every other kind goes through compact
 * JSON.
 */
#include "QuorlinCore/Messages/QuorlinMessage.hpp"

#include "QuorlinCore/Messages/TerminalFrameText.hpp"

#include <type_traits>
#include <utility>

namespace quorlin {
namespace {

using Payload = QuorlinMessage::Payload;

// The payload-less kinds are written as an empty object and read without looking at their members.
// This list must match the empty structs of the header.
template <class T>
constexpr bool carriesNothing =
    std::is_same_v<T, QuorlinMessage::SystemStatsRequest> || std::is_same_v<T, QuorlinMessage::Ping> ||
    std::is_same_v<T, QuorlinMessage::Pong>;

// Builds the message of case I from the object under its case name. Members of a case without
// payload are ignored; a case with payload reads "_0" and ignores the rest.
template <std::size_t I> QuorlinMessage readCase(const Json& caseObject) {
    using T = std::variant_alternative_t<I, Payload>;
    if constexpr (carriesNothing<T>) {
        return QuorlinMessage(Payload(std::in_place_index<I>));
    } else {
        // For example, {"fileListRequest":{"_0":{"path":"~"}}} reads the object under _0 as a
        // FileListRequest and stores it at that case's index.
        return QuorlinMessage(
            Payload(std::in_place_index<I>, json::read<T>(json::unlabelledValue(caseObject))));
    }
}

using CaseReader = QuorlinMessage (*)(const Json&);

// Expands to one readCase instantiation per variant index, so the reader at position i builds the
// alternative whose index is i.
template <std::size_t... I>
constexpr std::array<CaseReader, sizeof...(I)> makeReaders(std::index_sequence<I...>) {
    return {&readCase<I>...};
}

// Sized by kindCount, which the header's static_assert ties to the variant's size, so each index
// that readChoice returns has a reader.
constexpr auto caseReaders = makeReaders(std::make_index_sequence<QuorlinMessage::kindCount>{});

} // namespace

// Lists the kinds a client sends sealed. pairingRequest and every kind the host sends fall to
// false.
bool QuorlinMessage::provesSessionKey() const {
    switch (kind()) {
    case Kind::terminalFrame:
    case Kind::sessionCreate:
    case Kind::sessionClose:
    case Kind::serviceInput:
    case Kind::systemStatsRequest:
    case Kind::fileListRequest:
    case Kind::fileReadRequest:
    case Kind::gitStatusRequest:
    case Kind::terminalResize:
    case Kind::ping:
        return true;
    default:
        return false;
    }
}

Json QuorlinMessage::toJson() const {
    return std::visit(
        [this](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The variant index doubles as the index into kindNames, so the name list must keep
            // the variant's order.
            const auto caseName = kindNames[payload_.index()];
            if constexpr (carriesNothing<T>) {
                return json::writeChoice(caseName);
            } else {
                return json::writeChoice(caseName, json::unlabelled(json::write(payload)));
            }
        },
        payload_);
}

QuorlinMessage QuorlinMessage::fromJson(const Json& value) {
    // readChoice matches the object's single key against kindNames and yields that name's index
    // together with the object under it.
    const auto [index, caseObject] = json::readChoice(value, kindNames);
    return caseReaders[index](*caseObject);
}

std::string QuorlinMessage::toJsonText() const {
    // A terminal frame is written in its own text form; every other kind is dumped as JSON.
    if (const auto* frame = get<TerminalFrame>())
        return terminalFrameText::write(*frame);
    return json::dump(toJson());
}

QuorlinMessage QuorlinMessage::fromJsonText(std::string_view text) {
    // Any text that the terminal frame reader accepts becomes a terminal frame before JSON parsing
    // is tried.
    if (auto frame = terminalFrameText::read(text))
        return terminalFrame(std::move(*frame));
    return fromJson(json::parse(text));
}

} // namespace quorlin
