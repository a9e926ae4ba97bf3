// The scenarios about holding on: an idle host, sessions that end at once, many sessions.

#include "ProcessFigures.hpp"
#include "QuorlinSystem.hpp"
#include "Scenarios.hpp"
#include "SshSystem.hpp"
#include "Statistics.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorlin::bench {

using namespace std::chrono_literals;

namespace {

// The text a session prints in S5: numbered blocks, so that a cut shows.
std::string exitPattern(int bytes) {
    std::string text;
    // Blocks are "<000000>", "<000001>" and so on, 8 characters each. The loop may overshoot, and
    // resize trims, e.g. 20 bytes gives "<000000><000001><000".
    for (int block = 0; static_cast<int>(text.size()) < bytes; ++block) {
        char part[16];
        std::snprintf(part, sizeof part, "<%06d>", block);
        text += part;
    }
    text.resize(static_cast<std::size_t>(bytes));
    return text;
}

// How many channels answer an echo within the limit.
int answering(std::vector<std::unique_ptr<TerminalChannel>>& channels, const std::string& tag) {
    // All echoes are sent before any wait, so every session works at once and the waits overlap.
    std::vector<std::int64_t> from;
    for (auto& channel : channels) {
        from.push_back(channel->output().total());
        channel->write("echo " + tag + "-$((40+2))\n");
    }
    int answered = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Waits run one after another, each up to 60 s from its own call; sessions that already
        // answered return at once.
        if (channels[i]->output().waitFor(tag + "-42", from[i], 60s)) {
            ++answered;
            continue;
        }
        // For a silent session, the first 200 retained bytes since the echo and whether it ended
        // go to stderr.
        auto tail = channels[i]->output().since(from[i]);
        std::fprintf(stderr, "  session %zu of %zu did not answer (ended: %d); it printed: %s\n", i,
                     channels.size(), channels[i]->output().ended() ? 1 : 0, tail.substr(0, 200).c_str());
    }
    return answered;
}

} // namespace

// S4: one connected client with an idle session; wake-ups and memory of the serving processes.
void Scenarios::idleHost() {
    const auto systems = this->systems();
    std::vector<std::unique_ptr<TerminalChannel>> channels;
    // One ready session per system, all held open through the idle period; they close when
    // channels goes out of scope.
    for (auto* system : systems)
        channels.push_back(scenario::ready(*system));
    // Let the start-up's own work (lists, events, the shell's first prompt) pass.
    std::this_thread::sleep_for(2s);
    std::vector<std::vector<pid_t>> processes;
    std::vector<std::int64_t> before;
    for (auto* system : systems) {
        // The server processes are listed once, before the idle period, and both switch counts are
        // taken over this same list.
        processes.push_back(system->serverProcesses());
        before.push_back(ProcessFigures::voluntarySwitches(processes.back()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    std::vector<double> wakeups, resident, proportional;
    for (std::size_t s = 0; s < systems.size(); ++s) {
        // Switches per second of idle time: for example 30 switches over 60 s give 0.5, just
        // within the goal.
        wakeups.push_back(static_cast<double>(ProcessFigures::voluntarySwitches(processes[s]) - before[s]) /
                          options_.idleSeconds);
        // KiB to MiB, summed over the listed processes.
        resident.push_back(static_cast<double>(ProcessFigures::residentKiB(processes[s])) / 1024.0);
        proportional.push_back(static_cast<double>(ProcessFigures::proportionalKiB(processes[s])) / 1024.0);
    }
    row({"S4", "idle wake-ups per second", Statistics::fixed(wakeups[0], 2), Statistics::fixed(wakeups[1], 2),
         Statistics::fixed(wakeups[2], 2), "", Statistics::ratio(wakeups[0], wakeups[1]), "<= 0.5/s",
         Statistics::verdict(wakeups[0] <= 0.5)});
    row({"S4", "resident memory with one idle session, MiB", Statistics::fixed(resident[0], 1),
         Statistics::fixed(resident[1], 1), Statistics::fixed(resident[2], 1), "",
         Statistics::ratio(resident[0], resident[1]), "<= 16 MiB", Statistics::verdict(resident[0] <= 16.0)});
    row({"S4", "the same, proportional set size (shared pages split), MiB",
         Statistics::fixed(proportional[0], 1), Statistics::fixed(proportional[1], 1),
         Statistics::fixed(proportional[2], 1), "", Statistics::ratio(proportional[0], proportional[1]), "",
         ""});
    note("S4 over " + std::to_string(options_.idleSeconds) + " s: the host process (all threads); the sshd " +
         "processes of the connection (" + std::to_string(processes[1].size()) +
         "); websocketd and its script process.");
}

// S5: a session prints a fixed text and ends at once; does its client get all of it?
void Scenarios::exitTail() {
    const auto pattern = exitPattern(options_.exitBytes);
    const auto file = options_.folder + "/exit-tail.txt";
    // The text goes into a file in the bench folder, so the session only has to run cat on it.
    std::ofstream(file) << pattern;
    std::vector<int> complete(3, 0);
    const auto systems = this->systems();
    for (int run = 0; run < options_.exitRuns; ++run) {
        for (std::size_t s = 0; s < systems.size(); ++s) {
            auto channel = scenario::ready(*systems[s]);
            const auto from = channel->output().total();
            // exec makes cat the session's process, so the session ends right after the last byte
            // is written.
            channel->write("exec cat " + file + "\n");
            // A run counts only if the end comes within 30 s and the whole pattern is in the
            // retained output. NULs that this system's forward writes for bytes the client never
            // saw also make the find fail.
            if (channel->output().waitForEnd(30s) &&
                channel->output().since(from).find(pattern) != std::string::npos)
                ++complete[s];
            channel->close();
        }
    }
    const auto text = [&](std::size_t s) {
        return std::to_string(complete[s]) + " of " + std::to_string(options_.exitRuns);
    };
    row({"S5", "exit tail of " + std::to_string(options_.exitBytes) + " bytes complete", text(0), text(1),
         text(2), "", "", "all", Statistics::verdict(complete[0] == options_.exitRuns)});
}

// S6: many sessions at once: memory per session, all answer, and a session past the host's
// open-files limit.
void Scenarios::manySessions() {
    const auto systems = this->systems();
    const int steps = 4;
    std::vector<double> memory(3, 0);
    std::vector<int> answers(3, 0);
    for (std::size_t s = 0; s < systems.size(); ++s) {
        std::vector<std::unique_ptr<TerminalChannel>> open;
        const auto baseline = ProcessFigures::proportionalKiB(systems[s]->serverProcesses());
        std::vector<std::string> perStep;
        double perSession = 0;
        for (int step = 1; step <= steps; ++step) {
            // Sessions grow in four steps up to manySessions; with 200, the targets are 50, 100,
            // 150 and 200.
            const auto target = options_.manySessions * step / steps;
            const auto first = open.size();
            while (static_cast<int>(open.size()) < target)
                open.push_back(systems[s]->open());
            std::vector<std::unique_ptr<TerminalChannel>> fresh;
            // Only the sessions opened in this step are checked. A silent one throws, which ends
            // S6 for every system and becomes a note in run.
            for (auto i = first; i < open.size(); ++i) {
                if (!scenario::answer(*open[i], "QB-S6-UP", 60'000))
                    throw std::runtime_error(systems[s]->name() + ": session " + std::to_string(i) +
                                             " did not start");
            }
            const auto grown = ProcessFigures::proportionalKiB(systems[s]->serverProcesses()) - baseline;
            // PSS growth over the baseline divided by all sessions open, e.g. 15,000 KiB over 50
            // sessions gives 300 KiB per session; similar figures across steps mean memory grows
            // linearly.
            perSession = static_cast<double>(grown) / target;
            perStep.push_back(std::to_string(target) + ": " + Statistics::fixed(perSession, 0));
        }
        std::string linear;
        for (const auto& text : perStep)
            linear += (linear.empty() ? "" : ", ") + text;
        note("S6 " + systems[s]->name() +
             ": server memory (PSS) per session in KiB after n sessions: " + linear);
        // The per-session figure from the last step is the one reported.
        memory[s] = perSession;
        answers[s] = answering(open, "QB-S6-ALL");
        // Only this system goes through the open-files test, with all its sessions still open.
        if (s == 0)
            openFilesLimit(open);
        for (auto& channel : open)
            channel->close();
        open.clear();
        // Gives the closed sessions time to go before the next system's baseline is taken.
        std::this_thread::sleep_for(2s);
    }
    const auto count = std::to_string(options_.manySessions);
    row({"S6", count + " sessions: server memory per session, KiB (PSS)", Statistics::fixed(memory[0], 0),
         Statistics::fixed(memory[1], 0), Statistics::fixed(memory[2], 0), "",
         Statistics::ratio(memory[0], memory[1]), "linear in sessions", "see note"});
    const auto text = [&](std::size_t s) { return std::to_string(answers[s]) + " of " + count; };
    row({"S6", count + " sessions answer an echo", text(0), text(1), text(2), "", "", "all answer",
         Statistics::verdict(answers[0] == options_.manySessions)});
}

// The host's open-files limit lowered to what it holds now plus a little: sessions past it fail
// with a clear failure, and every session already open still answers.
void Scenarios::openFilesLimit(std::vector<std::unique_ptr<TerminalChannel>>& open) {
    const auto host = quorlin_.hostPid();
    const int held = ProcessFigures::openFiles(host);
    // The current limits are read first so they can be restored after the test.
    rlimit old{};
    ::prlimit(host, RLIMIT_NOFILE, nullptr, &old);
    // Room for a few sessions, then none.
    rlimit lowered{static_cast<rlim_t>(held + 16), old.rlim_max};
    // Only the soft limit is lowered, to held + 16; the hard limit is kept, so the old soft limit
    // can be put back.
    if (::prlimit(host, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
        note("S6: could not lower the host's open-files limit");
        return;
    }
    std::string failure;
    int started = 0;
    // Up to 40 more sessions, stopping at the first that does not answer. Its failure text comes
    // from forward, which stores the host's message for that session.
    for (int i = 0; i < 40 && failure.empty(); ++i) {
        auto channel = quorlin_.open();
        auto* session = static_cast<QuorlinChannel*>(channel.get());
        const auto answered = scenario::answer(*channel, "QB-S6-MORE", 30'000);
        if (answered) {
            ++started;
            // Started sessions join open, so the answering check and the closing afterwards
            // include them.
            open.push_back(std::move(channel));
        } else {
            failure = session->failure().empty() ? "no answer and no failure" : session->failure();
        }
    }
    const int before = static_cast<int>(open.size());
    // Every open session, old and new, must answer under the lowered limit, before the old limit
    // is restored.
    const auto answered = answering(open, "QB-S6-AFTER");
    ::prlimit(host, RLIMIT_NOFILE, &old, nullptr);
    // Signal 0 only checks that the host process still exists.
    const bool alive = ::kill(host, 0) == 0;
    note("S6 open-files limit: host held " + std::to_string(held) + " files with " +
         std::to_string(options_.manySessions) + " sessions (" +
         Statistics::fixed(static_cast<double>(held) / options_.manySessions, 2) +
         " per session); limit set to " + std::to_string(held + 16) + ": " + std::to_string(started) +
         " more sessions started, then the next " + "failed with \"" + failure + "\"; afterwards " +
         std::to_string(answered) + " of " + std::to_string(before) + " open sessions answered; host " +
         (alive ? "still running" : "GONE"));
}

} // namespace quorlin::bench
