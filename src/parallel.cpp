#include "parallel.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signal_name.h"

namespace vetter {
namespace {

using Clock = std::chrono::steady_clock;

// How a child that finished its check ends; any other status means that
// plugin code ended it first.
constexpr int CHILD_PASSED = 64;
constexpr int CHILD_FAILED = 65;

// How many URIs past the next one to print may be started.
constexpr std::size_t MAX_AHEAD = 256;

struct Child {
    pid_t pid = -1;
    std::FILE* records = nullptr;  // what the child handed over, read back once it ended
    std::FILE* out = nullptr;      // what it wrote to standard output
    std::FILE* err = nullptr;
    int ended_fd = -1;  // read end of a pipe that the child's exit closes
    Clock::time_point deadline;
    bool running = false;
    bool done = false;
    bool timed_out = false;
    bool failed = false;
    int signal = 0;
    std::string note;  // our own line about how it ended, after its stderr
};

void copy_stream(std::FILE* from, std::FILE* to) {
    if (from == nullptr) return;
    std::rewind(from);
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, from)) > 0) std::fwrite(buf, 1, n, to);
    std::fclose(from);
}

// Takes in what children handed over on a thread of its own, one child at a
// time and each to its end before take() returns. Plugins that read memory
// they never wrote see what the process they were forked from left there; the
// parsing and rendering of records happen on this thread's stack and in its
// own allocator arena, so they leave the main thread's, from which every
// child is forked, as they would be without them.
class Intake {
public:
    // Returns once the thread waits for its first job: a child forked while
    // the thread is still starting could inherit a lock it holds.
    Intake() : thread_([this] { serve(); }) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return waiting_; });
    }
    ~Intake() {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    void take(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        wake_.notify_all();
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_ != nullptr; });
            if (job_ == nullptr) return;
            (*job_)();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool quit_ = false;
    bool waiting_ = false;
    std::thread thread_;
};

void start(Child& child, const char* uri, unsigned timeout_s, const CheckInChild& check) {
    // Whatever the parent has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    child.records = std::tmpfile();
    child.out = std::tmpfile();
    child.err = std::tmpfile();
    if (child.records == nullptr || child.out == nullptr || child.err == nullptr) {
        child.done = true;
        child.failed = true;
        child.note = std::string("Unable to start a worker for <") + uri + ">\n";
        return;
    }
    int ended[2];
    if (pipe(ended) != 0) {
        child.done = true;
        child.failed = true;
        child.note = std::string("Unable to start a worker for <") + uri + ">\n";
        return;
    }
    child.pid = fork();
    if (child.pid == 0) {
        close(ended[0]);
        dup2(fileno(child.out), STDOUT_FILENO);
        dup2(fileno(child.err), STDERR_FILENO);
        // Line buffering keeps what was printed when a plugin kills the child.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        const bool pass = check(uri, child.records);
        std::fflush(child.records);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(pass ? CHILD_PASSED : CHILD_FAILED);
    }
    close(ended[1]);
    child.ended_fd = ended[0];
    if (child.pid < 0) {
        close(child.ended_fd);
        child.ended_fd = -1;
        child.done = true;
        child.failed = true;
        child.note = std::string("Unable to start a worker for <") + uri + ">\n";
        return;
    }
    child.running = true;
    child.deadline = Clock::now() + std::chrono::seconds(timeout_s);
}

void finish(Child& child, const char* uri, int status, unsigned timeout_s) {
    child.running = false;
    close(child.ended_fd);
    child.ended_fd = -1;
    child.done = true;
    if (child.timed_out) {
        child.failed = true;
        child.note = std::string("Checking <") + uri + "> took longer than " + std::to_string(timeout_s) +
                     " seconds and was stopped\n";
    } else if (WIFSIGNALED(status)) {
        child.failed = true;
        child.signal = WTERMSIG(status);
        child.note = std::string("Checking <") + uri + "> ended with " + signal_name(WTERMSIG(status)) + "\n";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == CHILD_PASSED) {
        child.failed = false;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == CHILD_FAILED) {
        child.failed = true;
    } else {
        // Plugin code ended the process (exit() in instantiate, say) before
        // the check was done.
        child.failed = true;
        child.note = std::string("Checking <") + uri + "> ended early with exit status " +
                     std::to_string(WEXITSTATUS(status)) + "\n";
    }
}

// Sleeps until a running child ends or the nearest time limit passes.
void wait_for_children(const std::vector<Child>& children) {
    std::vector<pollfd> fds;
    Clock::time_point nearest = Clock::time_point::max();
    for (const Child& child : children) {
        if (!child.running) continue;
        fds.push_back({child.ended_fd, POLLIN, 0});
        if (!child.timed_out && child.deadline < nearest) nearest = child.deadline;
    }
    if (fds.empty()) return;
    int timeout_ms = 100;  // a killed child is reaped on the next round
    if (nearest != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 100));
    }
    poll(fds.data(), fds.size(), timeout_ms);
}

}  // namespace

int check_in_children(std::span<char* const> uris, unsigned jobs, unsigned timeout_s, const CheckInChild& check,
                      const TakeOutput& take_output) {
    std::vector<Child> children(uris.size());
    std::size_t next_start = 0;
    std::size_t next_print = 0;
    unsigned running = 0;
    int failed = 0;
    if (jobs == 0) jobs = 1;
    Intake intake;

    while (next_print < uris.size()) {
        bool progress = false;
        // Finished children keep three open files until their turn to print
        // comes, so a slow child early on must not let the rest run far ahead.
        while (running < jobs && next_start < uris.size() && next_start < next_print + MAX_AHEAD) {
            Child& child = children[next_start];
            start(child, uris[next_start], timeout_s, check);
            if (child.running) ++running;
            ++next_start;
            progress = true;
        }

        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (children[i].running && children[i].pid == pid) {
                    finish(children[i], uris[i], status, timeout_s);
                    --running;
                    progress = true;
                    break;
                }
            }
        }

        const Clock::time_point now = Clock::now();
        for (Child& child : children) {
            if (child.running && !child.timed_out && now >= child.deadline) {
                child.timed_out = true;
                kill(child.pid, SIGKILL);
            }
        }

        while (next_print < uris.size() && children[next_print].done) {
            Child& child = children[next_print];
            if (child.records != nullptr) std::rewind(child.records);
            if (child.out != nullptr) std::rewind(child.out);
            const std::function<void()> job = [&] {
                take_output(uris[next_print], child.records, child.out,
                            {child.pid > 0, child.timed_out, child.signal, child.failed});
            };
            intake.take(job);
            if (child.records != nullptr) std::fclose(child.records);
            if (child.out != nullptr) std::fclose(child.out);
            copy_stream(child.err, stderr);
            std::fputs(child.note.c_str(), stderr);
            std::fflush(stderr);
            if (child.failed) ++failed;
            ++next_print;
            progress = true;
        }

        if (!progress) wait_for_children(children);
    }
    return failed;
}

}  // namespace vetter
