/*
 * Starts a program with its output going into a pipe, which a reader thread splits into lines and
 * stores under mu_, waking whoever waits in wait_for_line(). The exit is noticed by running(),
 * which reaps the child and records its status for stop() and how_it_ended(). Those status fields
 * are not under the mutex, so the calls that touch them belong on one thread.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace corvane::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) : options_(std::move(options)) {
    if (!options_.log_file.empty()) {
        log_.open(options_.log_file, std::ios::app);
        if (!log_) throw std::runtime_error("cannot open " + options_.log_file);
    }
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. The copies dup2 makes
    // on stdout and stderr do not carry the flag, so the child keeps those.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : options_.env) env_text.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete, since growing the vector could move the
    // strings and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = 0;
    if (options_.end_with_parent) {
        // Only a forked child can ask for the signal; between fork and exec it calls async-signal-safe functions
        // only, with everything it needs prepared above.
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            if (options_.with_stderr) dup2(fds[1], STDERR_FILENO);
            closefrom(3);
            execve(args[0], args.data(), envp.data());
            // A failed exec in this branch does not reach the parent as an error: the constructor
            // succeeds and the child ends with status 127.
            _exit(127);
        }
        rc = pid_ < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (options_.with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        // Nothing else of ours: a test's open sockets must close when the test closes them, not live on in a
        // server it started meanwhile.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    // The parent must drop its write end, or the reader would never see end of file and the join
    // in the destructor would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
    // The child has to be gone before the join, because the reader runs until the write end is
    // closed everywhere, including in processes the child started itself.
    if (running()) stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
    // Holds the start of a line whose newline has not been read yet, as one read may end mid-line
    // or bring several lines.
    std::string partial;
    char buf[4096];
    auto add = [&](std::string line) {
        if (log_.is_open()) log_ << line << '\n' << std::flush;
        std::lock_guard lk(mu_);
        // A chatty child must not grow the test without bound; the oldest lines go first.
        if (lines_.size() >= std::max<std::size_t>(1, options_.keep_lines)) {
            lines_.pop_front();
            ++first_;
        }
        lines_.push_back(std::move(line));
        cv_.notify_all();
    };
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            add(partial.substr(0, nl));
            partial.erase(0, nl + 1);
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
        // Lines are numbered from the child's first, so the position survives dropped lines: if
        // seen is 5 and first_ has moved to 8, scanning goes on at 8, index 0. The mutex is held
        // while match runs, so match must not call lines() or line_count().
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

std::size_t ChildProcess::line_count() const {
    std::lock_guard lk(mu_);
    return first_ + lines_.size();
}

bool ChildProcess::running() {
    // Once reaped, the pid may be given to another process, so the stored status answers from then
    // on and waitpid() is not called again.
    if (status_ != -1) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        wait_status_ = st;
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
        // On time-out the child is left running, and a later stop() can try another signal.
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string ChildProcess::how_it_ended() const {
    // The status is filled in by running(), so that or stop() must have seen the exit first.
    if (status_ == -1) return "";
    if (WIFEXITED(wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
    return "signal " + std::to_string(WTERMSIG(wait_status_));
}

}  // namespace corvane::testing
