/*
 * A test fixture that points every agent kind at a shell script the test writes into its temporary
 * home, so agent sessions run a known behaviour. configureEnvironment installs the resolver while
 * the fixture builds the host. A test calls writeTool before createAgent asks the paired device to
 * start a codex agent session. sequenceOf and hasSeen then read the shared recorder to check what
 * the device got for that one session.
 */
#pragma once

#include "EngineFixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorlin::testing {

// An engine whose agent tool is a script the test writes, with what its device received of one
// session.
class ScriptedAgentEngine : public EngineFixture {
protected:
    void configureEnvironment(HostController::Environment& environment) override {
        // The resolver ignores the requested kind and always returns the script's path.
        environment.agentResolver = [this](AgentKind) { return tool.string(); };
    }

    void writeTool(const std::string& body) {
        // The shebang makes /bin/sh run the body. owner_all replaces the mode, so the file can be
        // executed only by its owner.
        std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }

    void createAgent(const Uuid& id) {
        device->send(
            QuorlinMessage::sessionCreate({id, SessionKind::agent, AgentKind::codex, "", std::nullopt}));
    }

    // What the device received of one session, in order: "list", "started", "output",
    // "needsInput", "finished", "failed" (events), "frame", "close".
    std::vector<std::string> sequenceOf(const Uuid& id) const {
        std::vector<std::string> sequence;
        for (const auto& entry : recorder->received()) {
            const auto& message = entry.message;
            // A session list counts once per message when it mentions this session, even if it
            // also names others.
            if (const auto* list = message.get<SessionListMessage>()) {
                if (std::any_of(list->sessions.begin(), list->sessions.end(),
                                [&](const SessionSummary& s) { return s.id == id; }))
                    sequence.emplace_back("list");
            } else if (const auto* event = message.get<AgentEvent>(); event && event->sessionID == id) {
                // rawValue turns the event kind into its name, such as "needsInput".
                sequence.emplace_back(rawValue(event->kind));
            } else if (const auto* frame = message.get<TerminalFrame>(); frame && frame->sessionID == id) {
                sequence.emplace_back("frame");
            } else if (const auto* close = message.get<SessionCloseMessage>();
                       close && close->sessionID == id) {
                sequence.emplace_back("close");
            }
        }
        return sequence;
    }

    bool hasSeen(const Uuid& id, const std::string& what) const {
        const auto sequence = sequenceOf(id);
        return std::find(sequence.begin(), sequence.end(), what) != sequence.end();
    }

    std::filesystem::path tool = home.path() / "tool";
};

} // namespace quorlin::testing
