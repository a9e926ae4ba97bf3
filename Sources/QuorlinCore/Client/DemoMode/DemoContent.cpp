/*
 * Holds the canned data demo mode shows in place of a host: the terminal and agent intro lines,
 * the echo hint, a simulated diagnostic snapshot, and fixed answers for stats, folders, files and
 * repository status. The macros join with adjacent literals at compile time. That way the intro
 * lines, the source paths and the git status entries share one spelling of each command and file
 * name. The macros are undefined once the literals are built.
 */
#include "QuorlinCore/Client/DemoMode/DemoContent.hpp"

#include "QuorlinCore/Coding/Bytes.hpp"

namespace quorlin::demo {
namespace {

// The sample project's commands, sources and manifest. \033 is the escape character.
#define DEMO_PROMPT "\033[1;32m➜  saltmere\033[0m "
#define DEMO_BUILD "cmake --build build"
#define DEMO_TEST "ctest --test-dir build"
#define DEMO_CACHE_FILE "KelpoCache.cpp"
#define DEMO_STORE_FILE "ForecastStore.cpp"
// Ends in a slash, so joining it with a file macro gives a full relative path.
#define DEMO_SOURCES "Sources/Saltmere/"

constexpr std::string_view manifestName = "CMakeLists.txt";
constexpr std::string_view cacheSource = DEMO_SOURCES DEMO_CACHE_FILE;
constexpr std::string_view storeSource = DEMO_SOURCES DEMO_STORE_FILE;
// Returned for every file read, whatever the path.
constexpr std::string_view previewText =
    "// Quorlane — demo file preview\n// Connect a computer running Quorlane Host to browse real files.\n";

// An empty path becomes the project folder, and any other path is kept as given, so listings echo
// the folder asked for.
std::string orProjectFolder(const std::string& path) {
    return path.empty() ? std::string(projectFolder) : path;
}

} // namespace

// Fewer initializers than the declared 22 would leave empty views at the end, which would still
// stream as steps, and more would not compile. The last entry is a bare prompt, so the intro ends
// waiting at it.
const std::array<std::string_view, 22> terminalLines{
    "\033[38;5;180mQuorlane Host · demo session\033[0m\r\n",
    DEMO_PROMPT "git status\r\n",
    "On branch main\r\n",
    "Your branch is ahead of 'origin/main' by 1 commit.\r\n",
    "Changes not staged for commit:\r\n",
    "  \033[31mmodified:   " DEMO_SOURCES DEMO_CACHE_FILE "\033[0m\r\n",
    "Untracked files:\r\n",
    "  \033[31m" DEMO_SOURCES DEMO_STORE_FILE "\033[0m\r\n",
    DEMO_PROMPT DEMO_BUILD "\r\n",
    "Building for debugging...\r\n",
    "[42/42] Linking Saltmere\r\n",
    "Build complete! (3.84s)\r\n",
    DEMO_PROMPT DEMO_TEST "\r\n",
    "  \033[32m✔\033[0m KelpoCacheTests (6 tests)\r\n",
    "  \033[32m✔\033[0m ForecastStoreTests (9 tests)\r\n",
    "  \033[32m✔\033[0m StationLookupTests (9 tests)\r\n",
    "Test run with 24 tests passed after 0.41s\r\n",
    DEMO_PROMPT "git log --oneline -3\r\n",
    "\033[33ma1b2c3d\033[0m Cache kelpo tables between launches\r\n",
    "\033[33m9e8f7a6\033[0m Add hourly forecast view\r\n",
    "\033[33m5d4c3b2\033[0m Handle offline station lookups\r\n",
    DEMO_PROMPT,
};

// Ends without a line break, right after the question that the controller then raises as a
// needsInput event.
const std::array<std::string_view, 9> agentLines{
    "\033[38;5;180m● Coding agent · demo\033[0m  ~/code/saltmere\r\n",
    "  Task: keep kelpo tables between launches\r\n",
    "  Read 42 files · 3,410 lines\r\n",
    "  \033[32m✓\033[0m Added " DEMO_CACHE_FILE "\r\n",
    "  \033[32m✓\033[0m Updated " DEMO_STORE_FILE "\r\n",
    "  \033[32m✓\033[0m " DEMO_TEST " · 24 passed\r\n",
    "\033[38;5;208m●\033[0m Wants to run: rm -r .build/kelpo-cache\r\n",
    "  Clears tables cached by the old format.\r\n",
    "  Allow this command? \033[2m(y / n)\033[0m ",
};

// Ends in a fresh prompt, so after an echoed line the terminal looks ready for the next command.
const std::string_view echoHint =
    "\033[2m(demo — connect a computer running Quorlane Host\r\nto run real commands)\033[0m\r\n" DEMO_PROMPT;

#undef DEMO_PROMPT
#undef DEMO_BUILD
#undef DEMO_TEST
#undef DEMO_CACHE_FILE
#undef DEMO_STORE_FILE
#undef DEMO_SOURCES

// Each call yields a new random id and no last successful connection time.
TransportDiagnosticSnapshot diagnosticSnapshot(Date now) {
    auto snapshot = TransportDiagnosticSnapshot::initial(ConfiguredRelayPosture::directOnly,
                                                         TransportAdvertisedCapabilities::none(),
                                                         std::nullopt, now, Uuid::random());
    snapshot.phase = TransportDiagnosticPhase::encryptedSessionReady;
    snapshot.sanitizedDetail = "Simulated demo session — no network connection is active.";
    return snapshot;
}

// Built once on the first call and returned by value, so callers get the same figures every time.
SystemStats systemFigures() {
    static const SystemStats figures{1.42, 1.18, 1.05, 187'200, 11.3, 4.1, 36.0, {22, 5000, 631, 8000, 51820},
                                     true, true};
    return figures;
}

// Only the path field depends on the argument: the entries are the same for every folder.
FileList folderListing(const std::string& path) {
    return {orProjectFolder(path),
            {
                {"Sources", true, 0},
                {"Tests", true, 0},
                {"scripts", true, 0},
                {std::string(manifestName), false, 1'355},
                {"AGENTS.md", false, 1'288},
                {"README.md", false, 4'127},
                {"VERSION", false, 5},
            }};
}

FileFrame fileContents(const std::string& path) {
    // Unlike the listing and the status, an empty path stays empty here.
    return {path, false, toBytes(previewText)};
}

GitStatus repositoryStatus(const std::string& path) {
    // The changed and untracked files and the three commits match what the terminal intro prints.
    return {orProjectFolder(path),
            "main",
            1,
            0,
            {{" M", std::string(cacheSource)}, {"??", std::string(storeSource)}},
            {
                {"a1b2c3d", "Cache kelpo tables between launches", "Quillon", "2 hours ago"},
                {"9e8f7a6", "Add hourly forecast view", "Quillon", "1 day ago"},
                {"5d4c3b2", "Handle offline station lookups", "Quillon", "3 days ago"},
            }};
}

} // namespace quorlin::demo
