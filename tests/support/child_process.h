#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct ChildOptions {
    std::vector<std::string> env;      // NAME=VALUE entries added to this process's environment
    bool with_stderr = true;           // false: the child's stderr stays this process's, e.g. the terminal
    std::string log_file;              // every output line is also appended there, when set
    std::size_t keep_lines = 100'000;  // the newest lines kept for wait_for_line() and lines()
    bool end_with_parent = false;      // SIGTERM to the child when the thread that started it ends, however
};

// A program started by a test or a benchmark, with its output (stdout, and stderr unless told otherwise)
// collected line by line. The destructor kills it if it still runs.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for an output line (seen before or later) for which `match` holds; returns it, or "" on time-out.
    std::string wait_for_line(const std::function<bool(const std::string&)>& match,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines() const;
    std::size_t line_count() const;  // every line read, kept or not
    bool running();
    // Sends `sig` and waits for the exit; the exit status (a signal's number plus 128), or -1 on time-out.
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // "exit status N" or "signal N" once it has ended; empty while it runs.
    std::string how_it_ended() const;

private:
    void read_output(int fd);

    const ChildOptions options_;
    pid_t pid_ = -1;
    int status_ = -1;      // as stop() returns it
    int wait_status_ = 0;  // as waitpid() gave it
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::size_t first_ = 0;  // the number of the oldest line kept
    std::ofstream log_;
    std::thread reader_;
};

}  // namespace corvane::testing
