/*
 * Runs a program for a test, with its stdout and stderr merged into one pipe. The constructor
 * spawns the child and then a thread that cuts the pipe's bytes into lines, which wait_for_line
 * and lines read under the same mutex. The process state is kept apart from the output: running
 * reaps the child and keeps its status, and stop polls running after sending its signal.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace corvane::testing {

namespace {
// A chatty child must not grow the test without bound; the oldest lines go first.
constexpr std::size_t max_lines = 100000;
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Nothing else of ours: a test's open sockets must close when the test closes them, not live on in a server
    // it started meanwhile.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (auto& e : env) env_text.push_back(e);
    // Taken only once env_text is complete: growing the vector moves its strings, and pointers
    // into short ones would dangle.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the reader would never see end of file and the
    // destructor's join would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
    if (running()) stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard lk(mu_);
            if (lines_.size() == max_lines) {
                lines_.pop_front();
                ++first_;
            }
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    close(fd);
}

std::string ChildProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::size_t seen = first_;
    std::string found;
    cv_.wait_for(lk, timeout, [&] {
        for (seen = std::max(seen, first_); seen < first_ + lines_.size(); ++seen)
            if (match(lines_[seen - first_])) {
                found = lines_[seen - first_];
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
}

bool ChildProcess::running() {
    // Once reaped, the pid may belong to another process, so the kept status prevents further
    // waitpid and kill calls on it.
    if (status_ != -1) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // SIGKILL is 9, so a killed child gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
    if (!running()) return status_;
    kill(pid_, sig);
    auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // On time-out the child is left running, for the destructor to kill.
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

}  // namespace corvane::testing
