#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorlin::bench {

// A program the bench starts, with its standard input and output on pipes the bench holds and
// its standard error appended to a log. The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
public:
    // Starts `arguments` (no shell), looked up on PATH; throws std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& errorLog,
                 const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int input() const { return input_; }
    int output() const { return output_; }

    // Writes all of `bytes` to its standard input; false when the pipe is closed.
    bool write(std::string_view bytes);
    // Reads up to `size` bytes of its standard output; 0 at its end.
    long read(char* buffer, std::size_t size);
    // One line of its standard output, without the newline; empty at its end.
    std::string readLine();
    void closeInput();
    // Ends it now (SIGTERM to its process group and to it, SIGKILL after `graceMs`) and reaps it.
    void stop(int graceMs = 2000);
    // Reaps it if it has ended; true then.
    bool hasEnded();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pendingLine_;
};

} // namespace quorlin::bench
