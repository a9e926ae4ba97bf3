#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Messages/AgentEvent.hpp"
#include "QuorlinCore/Messages/DeviceApproval.hpp"
#include "QuorlinCore/Messages/FileFrame.hpp"
#include "QuorlinCore/Messages/FileList.hpp"
#include "QuorlinCore/Messages/GitStatus.hpp"
#include "QuorlinCore/Messages/HostListMessage.hpp"
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"
#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinCore/Messages/PairingResponse.hpp"
#include "QuorlinCore/Messages/RequestFailure.hpp"
#include "QuorlinCore/Messages/ServiceFrame.hpp"
#include "QuorlinCore/Messages/SessionCreateMessage.hpp"
#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Messages/SystemStats.hpp"
#include "QuorlinCore/Messages/TerminalFrame.hpp"
#include "QuorlinCore/Messages/TerminalResize.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace quorlin {

// The one message between a client and the host: exactly one of 25 kinds, most carrying one
// payload record. In JSON it is {"<kind>":{"_0":<record>}}, or {"<kind>":{}} for the three
// kinds without payload.
class QuorlinMessage {
public:
    // The payloads of the kinds that carry nothing.
    struct SystemStatsRequest {
        bool operator==(const SystemStatsRequest&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct Pong {
        bool operator==(const Pong&) const = default;
    };

    // The kinds, in the order of the alternatives of Payload.
    enum class Kind {
        terminalFrame,
        agentEvent,
        pairingRequest,
        pairingResponse,
        deviceApproval,
        notification,
        sessionList,
        sessionCreate,
        sessionClose,
        hostList,
        serviceFrame,
        serviceInput,
        systemStatsRequest,
        systemStats,
        fileListRequest,
        fileList,
        fileReadRequest,
        fileFrame,
        gitStatusRequest,
        gitStatus,
        terminalResize,
        requestFailure,
        pairingUpdate,
        ping,
        pong,
    };

    // Every payload type stands for exactly one kind, so the type alone tells the kind.
    using Payload =
        std::variant<TerminalFrame, AgentEvent, PairingRequest, PairingResponse, DeviceApproval,
                     NotificationDescriptor, SessionListMessage, SessionCreateMessage, SessionCloseMessage,
                     HostListMessage, ServiceFrame, ServiceInputMessage, SystemStatsRequest, SystemStats,
                     FileListRequest, FileList, FileReadRequest, FileFrame, GitStatusRequest, GitStatus,
                     TerminalResize, RequestFailure, PairingPayload, Ping, Pong>;

    static constexpr std::size_t kindCount = 25;

    // The kinds' names as they appear in JSON, in declaration order.
    static constexpr std::array<std::string_view, kindCount> kindNames{
        "terminalFrame",
        "agentEvent",
        "pairingRequest",
        "pairingResponse",
        "deviceApproval",
        "notification",
        "sessionList",
        "sessionCreate",
        "sessionClose",
        "hostList",
        "serviceFrame",
        "serviceInput",
        "systemStatsRequest",
        "systemStats",
        "fileListRequest",
        "fileList",
        "fileReadRequest",
        "fileFrame",
        "gitStatusRequest",
        "gitStatus",
        "terminalResize",
        "requestFailure",
        "pairingUpdate",
        "ping",
        "pong",
    };

    // A message of the kind its payload stands for.
    explicit QuorlinMessage(Payload payload) : payload_(std::move(payload)) {}

    static QuorlinMessage terminalFrame(TerminalFrame payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage agentEvent(AgentEvent payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage pairingRequest(PairingRequest payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage pairingResponse(PairingResponse payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage deviceApproval(DeviceApproval payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage notification(NotificationDescriptor payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage sessionList(SessionListMessage payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage sessionCreate(SessionCreateMessage payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage sessionClose(SessionCloseMessage payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage hostList(HostListMessage payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage serviceFrame(ServiceFrame payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage serviceInput(ServiceInputMessage payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage systemStatsRequest() { return QuorlinMessage(SystemStatsRequest{}); }
    static QuorlinMessage systemStats(SystemStats payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage fileListRequest(FileListRequest payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage fileList(FileList payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage fileReadRequest(FileReadRequest payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage fileFrame(FileFrame payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage gitStatusRequest(GitStatusRequest payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage gitStatus(GitStatus payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage terminalResize(TerminalResize payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage requestFailure(RequestFailure payload) {
        return QuorlinMessage(std::move(payload));
    }
    static QuorlinMessage pairingUpdate(PairingPayload payload) { return QuorlinMessage(std::move(payload)); }
    static QuorlinMessage ping() { return QuorlinMessage(Ping{}); }
    static QuorlinMessage pong() { return QuorlinMessage(Pong{}); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    static std::string_view name(Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

    const Payload& payload() const { return payload_; }

    // The payload when the message is of the kind `T` stands for, else nullptr.
    template <class T> const T* get() const { return std::get_if<T>(&payload_); }

    // True for the kinds a client sends sealed to the host: a sealed one of these proves that
    // the stream it came on holds the session key. Every kind but `pairingRequest` that a
    // client sends.
    bool provesSessionKey() const;

    // {"<kind>":{"_0":<record>}} or {"<kind>":{}}. Throws EncodingError when a record cannot be
    // written (a number that is not finite).
    Json toJson() const;

    // Reads a message; throws DecodingError (the record's own error passes through unchanged).
    static QuorlinMessage fromJson(const Json& value);

    // The compact JSON text, invalid UTF-8 in texts replaced.
    std::string toJsonText() const;

    // Parses text from a peer (nesting deeper than json::maxDepth is refused) and reads it.
    static QuorlinMessage fromJsonText(std::string_view text);

    bool operator==(const QuorlinMessage&) const = default;

private:
    Payload payload_;
};

static_assert(std::variant_size_v<QuorlinMessage::Payload> == QuorlinMessage::kindCount);

} // namespace quorlin
