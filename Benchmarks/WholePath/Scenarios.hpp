#pragma once

#include "TerminalSystem.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorlin::bench {

class QuorlinSystem;
class SshSystem;

// What one run measures, and how much of it.
struct BenchOptions {
    std::string folder;
    std::set<std::string> scenarios{"S1", "S2", "S3", "S4", "S5", "S6"};
    int repetitions = 3;
    std::int64_t floodBytes = 100ll << 20;
    int keystrokes = 2000;
    int sessionStarts = 10;
    int idleSeconds = 60;
    int exitRuns = 40;
    int exitBytes = 20000;
    int manySessions = 200;
};

// One line of the result table: a figure of each system, the ratio of this system's to ssh's,
// the goal and whether it is met.
struct ResultRow {
    std::string scenario;
    std::string figure;
    std::string quorlin, ssh, websocket, local;
    std::string ratio, goal, verdict;
};

// The scenarios, each run on the three systems side by side, repetitions interleaved.
class Scenarios {
public:
    Scenarios(BenchOptions options, QuorlinSystem& quorlin, SshSystem& ssh, TerminalSystem& websocket);

    void run();
    const std::vector<ResultRow>& rows() const { return rows_; }
    // Notes on what happened that a table cell cannot hold (failures, limits).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    void outputFlood();
    void keystrokeEcho();
    void sessionStart();
    void idleHost();
    void exitTail();
    void manySessions();
    void openFilesLimit(std::vector<std::unique_ptr<TerminalChannel>>& open);

    std::vector<TerminalSystem*> systems() const;
    void row(ResultRow row);
    void note(const std::string& text);

    BenchOptions options_;
    QuorlinSystem& quorlin_;
    SshSystem& ssh_;
    TerminalSystem& websocket_;
    std::vector<ResultRow> rows_;
    std::vector<std::string> notes_;
};

// Shared by the scenario files.
namespace scenario {
// A fresh session whose shell has answered once.
std::unique_ptr<TerminalChannel> ready(TerminalSystem& system);
// Types a command that prints a marker, waits for it, and returns the offset past it (none when
// it did not come within `limitMs`).
std::optional<std::int64_t> answer(TerminalChannel& channel, const std::string& tag, int limitMs);
// CPU seconds of each of the processes now.
std::map<pid_t, double> cpuByProcess(const std::vector<pid_t>& processes);
// CPU seconds the processes of `before` spent since (those that ended count nothing).
double cpuSince(const std::map<pid_t, double>& before);
} // namespace scenario

} // namespace quorlin::bench
