#pragma once

#include "QuorlinCore/Messages/FileFrame.hpp"
#include "QuorlinCore/Messages/FileList.hpp"
#include "QuorlinCore/Messages/GitStatus.hpp"
#include "QuorlinCore/Messages/SystemStats.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

// What the demo shows instead of a host: a fictional project, Saltmere, built with CMake in
// "~/code/saltmere", its terminal and agent output, and canned answers to every query.
namespace quorlin::demo {

// The project folder every demo session and listing names.
inline constexpr std::string_view projectFolder = "~/code/saltmere";
// The title of the demo agent and of the one launch choice the demo offers.
inline constexpr std::string_view agentTitle = "Coding agent";
inline constexpr std::string_view terminalTitle = "Terminal";
// The message of the agent's needsInput event.
inline constexpr std::string_view agentPrompt = "Allow rm -r .build/kelpo-cache?";

// The terminal's introduction, one line per step.
extern const std::array<std::string_view, 22> terminalLines;
inline constexpr std::chrono::milliseconds terminalStep{180};
// The agent's introduction, one line per step; the last ends in a question.
extern const std::array<std::string_view, 9> agentLines;
inline constexpr std::chrono::milliseconds agentStep{320};
// Follows typed input that holds a line break, since nothing runs it.
extern const std::string_view echoHint;

// The connection as the diagnostics show it: ready, with no network behind it.
TransportDiagnosticSnapshot diagnosticSnapshot(Date now);
SystemStats systemFigures();
// The project's top folder under `path` (the project folder when empty).
FileList folderListing(const std::string& path);
// A short preview text under `path`, kept as given.
FileFrame fileContents(const std::string& path);
// The project's status under `path` (the project folder when empty).
GitStatus repositoryStatus(const std::string& path);

} // namespace quorlin::demo
