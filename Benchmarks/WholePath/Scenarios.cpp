/*
 * Runs the timed scenarios S1 to S3 and holds the helpers every scenario uses, writing each result
 * both to stderr and to rows_. run picks the requested scenarios from a table of member functions
 * and turns an exception from any of them into a note, so one failed scenario does not stop the
 * others. Each scenario opens fresh sessions, records the sink's current total, types a command
 * whose output ends in a marker, and waits for that marker. Vectors of figures are indexed in the
 * order of systems(): 0 is this system, 1 ssh, 2 websocketd.
 */
#include "Scenarios.hpp"

#include "LocalPty.hpp"
#include "ProcessFigures.hpp"
#include "QuorlinSystem.hpp"
#include "SshSystem.hpp"
#include "Statistics.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quorlin::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace scenario {

std::optional<std::int64_t> answer(TerminalChannel& channel, const std::string& tag, int limitMs) {
    // Taking the offset before writing keeps earlier output, such as a previous answer with the
    // same tag, from matching.
    const auto from = channel.output().total();
    // The shell prints "<tag>-42"; the echoed command line reads "<tag>-$((40+2))".
    channel.write("echo " + tag + "-$((40+2))\n");
    return channel.output().waitFor(tag + "-42", from, std::chrono::milliseconds(limitMs));
}

std::unique_ptr<TerminalChannel> ready(TerminalSystem& system) {
    auto channel = system.open();
    // A new shell gets 30 s to answer; a silent one throws and stops the scenario that asked for
    // it.
    if (!answer(*channel, "QB-READY", 30'000))
        throw std::runtime_error(system.name() + ": a new session's shell did not answer");
    return channel;
}

std::map<pid_t, double> cpuByProcess(const std::vector<pid_t>& processes) {
    std::map<pid_t, double> figures;
    // Each pid is read on its own so that cpuSince can compare and skip them one by one.
    for (const auto pid : processes)
        figures[pid] = ProcessFigures::cpuSeconds({pid});
    return figures;
}

double cpuSince(const std::map<pid_t, double>& before) {
    double total = 0;
    for (const auto& [pid, seconds] : before) {
        const auto now = ProcessFigures::cpuSeconds({pid});
        // A process that has ended reads as 0 seconds, below its earlier figure, so it is left out
        // rather than counted as negative.
        if (now >= seconds)
            total += now - seconds;
    }
    return total;
}

} // namespace scenario

namespace {

double secondsSince(Clock::time_point start) {
    // Steady clock, so a wall-clock change during a run does not bend the figures.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

Scenarios::Scenarios(BenchOptions options, QuorlinSystem& quorlin, SshSystem& ssh, TerminalSystem& websocket)
    : options_(std::move(options)), quorlin_(quorlin), ssh_(ssh), websocket_(websocket) {}

std::vector<TerminalSystem*> Scenarios::systems() const {
    return {&quorlin_, &ssh_, &websocket_};
}

void Scenarios::row(ResultRow row) {
    // Printed as it comes so progress shows during long runs; rows_ keeps the same row for rows().
    std::fprintf(stderr, "  %s %s: quorlin %s | ssh %s | websocketd %s | local %s | %s %s\n",
                 row.scenario.c_str(), row.figure.c_str(), row.quorlin.c_str(), row.ssh.c_str(),
                 row.websocket.c_str(), row.local.c_str(), row.ratio.c_str(), row.verdict.c_str());
    rows_.push_back(std::move(row));
}

void Scenarios::note(const std::string& text) {
    std::fprintf(stderr, "  note: %s\n", text.c_str());
    notes_.push_back(text);
}

void Scenarios::run() {
    // Pointers to members, called through this->*, pair each scenario's name with its method; this
    // order is the order they run in.
    const std::vector<std::pair<std::string, void (Scenarios::*)()>> all{
        {"S1", &Scenarios::outputFlood}, {"S2", &Scenarios::keystrokeEcho}, {"S3", &Scenarios::sessionStart},
        {"S4", &Scenarios::idleHost},    {"S5", &Scenarios::exitTail},      {"S6", &Scenarios::manySessions}};
    for (const auto& [name, scenario] : all) {
        // Only names listed in options_.scenarios run; by default that is all six.
        if (!options_.scenarios.contains(name))
            continue;
        // The machine's load is printed before each scenario, so a busy machine shows next to that
        // scenario's figures.
        std::fprintf(stderr, "%s: %s\n", name.c_str(), ProcessFigures::machineLoad().c_str());
        try {
            (this->*scenario)();
        } catch (const std::exception& error) {
            note(name + " stopped: " + error.what());
        }
    }
}

// S1: a flood of output until the client has every byte, and the server's CPU time for it.
void Scenarios::outputFlood() {
    // floodBytes random bytes, base64-encoded so the terminal sees only printable text; the output
    // is about 4/3 of floodBytes plus line breaks.
    const auto command = "head -c " + std::to_string(options_.floodBytes) + " /dev/urandom | base64";
    std::vector<std::vector<double>> rate(3), cpu(3);
    std::vector<double> local;
    for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
        const auto systems = this->systems();
        for (std::size_t s = 0; s < systems.size(); ++s) {
            auto channel = scenario::ready(*systems[s]);
            // Server CPU is sampled per process right before the flood, so cpuSince gives only
            // this flood's share.
            const auto before = scenario::cpuByProcess(systems[s]->serverProcesses());
            const auto from = channel->output().total();
            const auto start = Clock::now();
            channel->write(command + "; echo QB-END-$((40+2))\n");
            const auto end = channel->output().waitFor("QB-END-42", from, 600s);
            if (!end)
                throw std::runtime_error(systems[s]->name() + ": the flood did not end");
            const auto seconds = secondsSince(start);
            // The count runs from the offset before the command to just past the marker, so it
            // includes the echoed command line and the marker as well as the flood.
            const auto bytes = static_cast<double>(*end - from);
            rate[s].push_back(bytes / 1e6 / seconds);
            // CPU seconds scaled to 100 MiB of output: for example 2 s over 157,286,400 bytes (150
            // MiB) gives 2 × 104,857,600 / 157,286,400 ≈ 1.33 s.
            cpu[s].push_back(scenario::cpuSince(before) * (100.0 * 1024 * 1024) / bytes);
            channel->close();
        }
        // The local pty ceiling is measured with the same command once per repetition, after the
        // three systems.
        const auto ceiling = LocalPty::readAll(command);
        local.push_back(static_cast<double>(ceiling.bytes) / 1e6 / ceiling.seconds);
    }
    // The verdicts compare medians of the repetitions.
    const auto ours = Statistics::median(rate[0]);
    const auto ssh = Statistics::median(rate[1]);
    const auto pty = Statistics::median(local);
    row({"S1", "throughput, MB/s", Statistics::spread(rate[0], 1), Statistics::spread(rate[1], 1),
         Statistics::spread(rate[2], 1), Statistics::spread(local, 1), Statistics::ratio(ours, ssh) + " ssh",
         "", ""});
    // ssh already comes near the pty's own ceiling, so the goal is that ceiling, not a multiple of ssh.
    row({"S1", "throughput vs local pty", "", "", "", "", Statistics::ratio(ours, pty) + " local",
         ">= 0.9x local", Statistics::verdict(ours >= 0.9 * pty)});
    row({"S1", "server CPU s per 100 MiB", Statistics::spread(cpu[0], 3), Statistics::spread(cpu[1], 3),
         Statistics::spread(cpu[2], 3), "",
         Statistics::ratio(Statistics::median(cpu[0]), Statistics::median(cpu[1])), "<= ssh",
         Statistics::verdict(Statistics::median(cpu[0]) <= Statistics::median(cpu[1]))});
}

// S2: one byte to a raw-mode cat and its echo back, timed each time.
void Scenarios::keystrokeEcho() {
    std::vector<std::vector<double>> all(3), medians(3);
    for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
        const auto systems = this->systems();
        for (std::size_t s = 0; s < systems.size(); ++s) {
            auto channel = scenario::ready(*systems[s]);
            auto& output = channel->output();
            auto from = output.total();
            // With raw mode and echo off, the terminal itself sends nothing back, so each echoed
            // byte comes from cat. The marker prints before exec replaces the shell with cat.
            channel->write("stty raw -echo; echo QB-CAT-$((40+2)); exec cat\n");
            if (!output.waitFor("QB-CAT-42", from, 30s))
                throw std::runtime_error(systems[s]->name() + ": cat did not start");
            // A few strokes first, so that cat is reading before the clock runs.
            for (int i = 0; i < 20; ++i) {
                from = output.total();
                channel->write("w");
                if (!output.waitFor("w", from, 30s))
                    throw std::runtime_error(systems[s]->name() + ": no echo");
            }
            std::vector<double> samples;
            for (int i = 0; i < options_.keystrokes; ++i) {
                // Each stroke waits from the current total, so the match is this stroke's echo and
                // not an earlier byte.
                from = output.total();
                const auto start = Clock::now();
                channel->write("x");
                if (!output.waitFor("x", from, 30s))
                    throw std::runtime_error(systems[s]->name() + ": no echo");
                // Microseconds from write to echo, covering the whole round trip through client
                // and server.
                samples.push_back(secondsSince(start) * 1e6);
            }
            // Each run keeps its median for the first row and all its samples for the pooled
            // quantiles.
            medians[s].push_back(Statistics::median(samples));
            all[s].insert(all[s].end(), samples.begin(), samples.end());
            channel->close();
        }
    }
    // Quantiles over all strokes of all runs of system s, e.g. p(1, 0.99) is ssh's p99.
    const auto p = [&](std::size_t s, double q) { return Statistics::quantile(all[s], q); };
    row({"S2", "echo p50, µs (median of runs: min–max)", Statistics::spread(medians[0], 0),
         Statistics::spread(medians[1], 0), Statistics::spread(medians[2], 0), "",
         Statistics::ratio(p(0, 0.5), p(1, 0.5)), "<= ssh", Statistics::verdict(p(0, 0.5) <= p(1, 0.5))});
    // The goal allows this system a p99 of up to twice ssh's.
    row({"S2", "echo p50 / p99 of all strokes, µs",
         Statistics::fixed(p(0, 0.5), 0) + " / " + Statistics::fixed(p(0, 0.99), 0),
         Statistics::fixed(p(1, 0.5), 0) + " / " + Statistics::fixed(p(1, 0.99), 0),
         Statistics::fixed(p(2, 0.5), 0) + " / " + Statistics::fixed(p(2, 0.99), 0), "",
         Statistics::ratio(p(0, 0.99), p(1, 0.99)) + " (p99)", "p99 <= 2x ssh",
         Statistics::verdict(p(0, 0.99) <= 2 * p(1, 0.99))});
}

// S3: a new session on a connection that is already open, until its first byte of output.
void Scenarios::sessionStart() {
    // The master connection is opened once, so each ssh session rides a connection that is already
    // open, like this system's.
    ssh_.startMaster();
    std::vector<std::vector<double>> samples(3);
    for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
        const auto systems = this->systems();
        for (int i = 0; i < options_.sessionStarts; ++i) {
            // Systems alternate within each start, so drift in machine load falls on all three
            // alike.
            for (std::size_t s = 0; s < systems.size(); ++s) {
                // Typed at once: the echo's output is the first thing the new shell prints
                // after its prompt, and the same on all three, unlike banners.
                const auto start = Clock::now();
                // Time counts from before open(), so each sample includes the request and the
                // shell's start, in ms.
                auto channel = systems[s]->open();
                if (!scenario::answer(*channel, "QB-S3", 30'000))
                    throw std::runtime_error(systems[s]->name() + ": a new session did not answer");
                samples[s].push_back(secondsSince(start) * 1e3);
                channel->close();
            }
        }
    }
    // The master is closed only after all starts have been timed.
    ssh_.stopMaster();
    const auto ours = Statistics::median(samples[0]);
    const auto ssh = Statistics::median(samples[1]);
    // The verdict asks for a median of at most half of ssh's.
    row({"S3", "new session to the output of its first echo, ms", Statistics::spread(samples[0], 1),
         Statistics::spread(samples[1], 1), Statistics::spread(samples[2], 1), "",
         Statistics::ratio(ours, ssh), "<= 0.5x ssh", Statistics::verdict(ours <= 0.5 * ssh)});
    note("S3: ssh opens its sessions over a ControlMaster connection; websocketd has no sessions on a "
         "connection, so each of its sessions is a new WebSocket connection.");
}

} // namespace quorlin::bench
