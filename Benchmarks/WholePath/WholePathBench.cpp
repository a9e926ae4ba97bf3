// The whole path of a terminal, measured on three systems set up side by side on this machine:
// this system (host engine and client controller over live QUIC on 127.0.0.1), ssh -tt to an
// sshd on 127.0.0.1, and websocketd serving a shell in a pty to a Boost.Beast client. Prints the
// machine, its load before and after, and a Markdown table of every scenario (progress and notes
// go to standard error as they happen). scripts/bench.sh builds and runs it.

#include "ProcessFigures.hpp"
#include "QuorlinSystem.hpp"
#include "Scenarios.hpp"
#include "SshSystem.hpp"
#include "WebSocketSystem.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace quorlin::bench;

namespace {

void usage() {
    std::fprintf(stderr, "usage: WholePathBench [--scenarios S1,S2,...] [--repetitions N] [--flood-mib N]\n"
                         "  [--keystrokes N] [--session-starts N] [--idle-seconds N] [--exit-runs N]\n"
                         "  [--exit-bytes N] [--many-sessions N]\n");
    std::exit(2);
}

BenchOptions parse(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        const auto number = [&] { return std::stoll(value); };
        if (name == "--scenarios") {
            options.scenarios.clear();
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.scenarios.insert(item);
        } else if (name == "--repetitions") {
            options.repetitions = static_cast<int>(number());
        } else if (name == "--flood-mib") {
            options.floodBytes = number() << 20;
        } else if (name == "--keystrokes") {
            options.keystrokes = static_cast<int>(number());
        } else if (name == "--session-starts") {
            options.sessionStarts = static_cast<int>(number());
        } else if (name == "--idle-seconds") {
            options.idleSeconds = static_cast<int>(number());
        } else if (name == "--exit-runs") {
            options.exitRuns = static_cast<int>(number());
        } else if (name == "--exit-bytes") {
            options.exitBytes = static_cast<int>(number());
        } else if (name == "--many-sessions") {
            options.manySessions = static_cast<int>(number());
        } else {
            usage();
        }
    }
    return options;
}

std::string firstLine(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find(':') + 1);
    }
    return "?";
}

std::string machine() {
    utsname name{};
    ::uname(&name);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return std::string("- CPU:") + firstLine("/proc/cpuinfo", "model name") + ", " +
           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
           " online\n- Memory:" + firstLine("/proc/meminfo", "MemTotal") + "\n- Kernel: " + name.sysname +
           " " + name.release + " " + name.machine +
           "\n- Open-files limit of the bench and its children: " + std::to_string(files.rlim_cur) + "\n";
}

std::string cell(const std::string& text) {
    return text.empty() ? " " : text;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    // A client whose server went away must not end the bench.
    ::signal(SIGPIPE, SIG_IGN);
    // Room for the many-sessions scenario's pipes and sockets.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    char pattern[] = "/tmp/quorlin-wholepath-XXXXXX";
    options.folder = ::mkdtemp(pattern);
    std::cout << "## Machine\n\n" << machine() << "- Load before: " << ProcessFigures::machineLoad() << "\n";
    std::cout.flush();

    std::vector<ResultRow> rows;
    std::vector<std::string> notes;
    {
        QuorlinSystem quorlin(options.folder, options.folder + "/host.log");
        SshSystem ssh(options.folder);
        WebSocketSystem websocket(options.folder);
        Scenarios scenarios(options, quorlin, ssh, websocket);
        scenarios.run();
        rows = scenarios.rows();
        notes = scenarios.notes();
    }
    std::cout << "- Load after: " << ProcessFigures::machineLoad() << "\n\n";
    std::cout << "## Results\n\nFlood " << (options.floodBytes >> 20) << " MiB, " << options.repetitions
              << " repetitions, " << options.keystrokes << " keystrokes, " << options.sessionStarts
              << " session starts per repetition, " << options.idleSeconds << " s idle, " << options.exitRuns
              << " exit runs, " << options.manySessions
              << " sessions. Cells: median (min–max) over repetitions.\n\n";
    std::cout << "| Scenario | Figure | Quorlin (QUIC) | ssh -tt | websocketd | local pty | Ratio | Goal | "
                 "Verdict |\n"
              << "|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& row : rows) {
        std::cout << "| " << row.scenario << " | " << row.figure << " | " << cell(row.quorlin) << " | "
                  << cell(row.ssh) << " | " << cell(row.websocket) << " | " << cell(row.local) << " | "
                  << cell(row.ratio) << " | " << cell(row.goal) << " | " << cell(row.verdict) << " |\n";
    }
    std::cout << "\n## Notes\n\n";
    for (const auto& note : notes)
        std::cout << "- " << note << "\n";
    // QUORLIN_BENCH_KEEP keeps the logs of the run (host, sshd, websocketd) for a look.
    std::error_code ignored;
    if (std::getenv("QUORLIN_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(options.folder, ignored);
    else
        std::cerr << "logs kept in " << options.folder << "\n";
    return 0;
}
