#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A program started by a test, with its stdout and stderr collected line by line. The destructor kills it
// if it still runs.
class ChildProcess {
public:
    // `env` adds NAME=VALUE entries to this process's environment.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for an output line (seen before or later) for which `match` holds; returns it, or "" on time-out.
    std::string wait_for_line(const std::function<bool(const std::string&)>& match,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines() const;
    bool running();
    // Sends `sig` and waits for the exit; the exit status (a signal's number plus 128), or -1 on time-out.
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void read_output(int fd);

    pid_t pid_ = -1;
    int status_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::size_t first_ = 0;  // the number of the oldest line kept
    std::thread reader_;
};

}  // namespace corvane::testing
