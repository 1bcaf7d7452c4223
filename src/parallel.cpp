#include "parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "render.h"
#include "signal_name.h"

namespace vetter {
namespace {

using Clock = std::chrono::steady_clock;

// SIGINT, SIGTERM or SIGHUP to vetter: the run stops.
volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int sig) { stop_signal = sig; }

// How many times a URI is checked again past steps that ended its children.
constexpr unsigned MAX_ATTEMPTS = 16;

// How many URIs past the next one to print may be started.
constexpr std::size_t MAX_AHEAD = 256;

struct Child {
    pid_t pid = -1;
    // What the child hands over, writes to standard output and to standard
    // error: files without names, read back once it has ended.
    int records = -1;
    int out = -1;
    int err = -1;
    StepBoard* board = nullptr;  // shared with the child
    // Readable once the child has ended: its pidfd, which becomes readable
    // when the child can be reaped, or where the kernel has none, the read end
    // of a pipe that the child's exit closes (a little before it can be).
    int ended_fd = -1;
    Clock::time_point deadline;
    bool running = false;
    bool done = false;
    bool timed_out = false;
    int signal = 0;
    unsigned attempts = 0;
    std::vector<SkippedStep> skips;  // steps that ended earlier children
    // Our own line about how it ended, after its stderr; written out when
    // its turn to print comes, since text made here would allocate.
    enum class Note { NONE, STOPPED, SIGNAL, NOT_STARTED, EARLY } note = Note::NONE;
    int status = 0;
};

void close_files(Child& child) {
    for (int* fd : {&child.records, &child.out, &child.err}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Stops every running child and whatever it forked, and reaps them.
void stop_all(std::vector<Child>& children) {
    for (Child& child : children) {
        if (!child.running) continue;
        kill(-child.pid, SIGKILL);
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.running = false;
        close(child.ended_fd);
        child.ended_fd = -1;
        close_files(child);
    }
}

// A file without a name, open for reading and writing: no allocation, so
// that the state later children are forked from stays as it was.
int anonymous_file() {
    const int fd = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    char name[] = P_tmpdir "/vetter-XXXXXX";
    const int named = mkostemp(name, O_CLOEXEC);
    if (named >= 0) unlink(name);
    return named;
}

// A stream on a copy of a child's file, from its start; null when there is none.
std::FILE* reopen(int fd) {
    if (fd < 0) return nullptr;
    const int copy = dup(fd);
    if (copy < 0) return nullptr;
    lseek(copy, 0, SEEK_SET);
    std::FILE* stream = fdopen(copy, "r");
    if (stream == nullptr) close(copy);
    return stream;
}

void print_note(const Child& child, const char* uri, unsigned timeout_s) {
    const std::string shown = one_line(uri);
    switch (child.note) {
    case Child::Note::NONE: return;
    case Child::Note::STOPPED:
        std::fprintf(stderr, "Checking <%s> took longer than %u seconds and was stopped\n", shown.c_str(), timeout_s);
        return;
    case Child::Note::SIGNAL:
        std::fprintf(stderr, "Checking <%s> ended with %s\n", shown.c_str(),
                     signal_name(WTERMSIG(child.status)).c_str());
        return;
    case Child::Note::NOT_STARTED: std::fprintf(stderr, "Unable to start a worker for <%s>\n", shown.c_str()); return;
    case Child::Note::EARLY:
        std::fprintf(stderr, "Checking <%s> ended early with exit status %d\n", shown.c_str(),
                     WEXITSTATUS(child.status));
        return;
    }
}

void copy_to_stderr(int fd) {
    if (std::FILE* from = reopen(fd)) {
        char buf[8192];
        std::size_t n = 0;
        // What the child printed (lilv on the plugin's data, the plugin's
        // own writes) is passed on as a terminal can safely show it.
        PrintableStream printable;
        while ((n = std::fread(buf, 1, sizeof buf, from)) > 0) {
            const std::string text = printable.feed(std::string_view(buf, n));
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
        const std::string rest = printable.finish();
        std::fwrite(rest.data(), 1, rest.size(), stderr);
        std::fclose(from);
    }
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

// Starts a child for the URI; false when none could be started now (no file
// descriptors or processes left), to be tried again later.
bool start(Child& child, const char* uri, unsigned timeout_s, const CheckInChild& check) {
    // Whatever the parent has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    if (child.board == nullptr) {
        void* shared = mmap(nullptr, sizeof(StepBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return false;
        child.board = static_cast<StepBoard*>(shared);
    }
    *child.board = StepBoard{};
    child.records = anonymous_file();
    child.out = anonymous_file();
    child.err = anonymous_file();
    int ended[2] = {-1, -1};
    if (child.records < 0 || child.out < 0 || child.err < 0 || pipe(ended) != 0) {
        close_files(child);
        return false;
    }
    const pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
        // Its own process group, so that whatever it forks ends with it, and
        // it ends with the parent.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(ended[0]);
        dup2(child.out, STDOUT_FILENO);
        dup2(child.err, STDERR_FILENO);
        // Line buffering keeps what was printed when a plugin kills the child.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        std::FILE* records = fdopen(child.records, "w");
        if (records == nullptr) _exit(1);
        check(uri, records, child.board, child.skips);
        if (std::fflush(records) == 0) child.board->finished = 1;
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(ended[1]);
    if (child.pid < 0) {
        close(ended[0]);
        close_files(child);
        return false;
    }
    setpgid(child.pid, child.pid);
    child.ended_fd = ended[0];
    // Polling the pipe alone, the parent would wake when the child's files
    // are closed and spin until the child can be reaped, which on one CPU
    // takes that CPU from the ending child.
    if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)); pidfd >= 0) {
        close(ended[0]);
        child.ended_fd = pidfd;
    }
    child.running = true;
    child.timed_out = false;
    child.signal = 0;
    ++child.attempts;
    child.deadline = Clock::now() + std::chrono::seconds(timeout_s);
    return true;
}

// How a child that did not finish its record ended, as the host words it.
void how_it_ended(const Child& child, int status, unsigned timeout_s, SkippedStep& step) {
    char* out = step.how;
    const std::size_t size = sizeof step.how;
    if (child.timed_out) {
        std::snprintf(out, size, "was stopped after %u second%s", timeout_s, timeout_s == 1 ? "" : "s");
    } else if (child.board->exited != 0) {
        std::snprintf(out, size, "called exit()");
    } else if (WIFSIGNALED(status)) {
        const char* abbrev = sigabbrev_np(WTERMSIG(status));
        std::snprintf(out, size, "crashed with SIG%s", abbrev != nullptr ? abbrev : "NAL");
    } else {
        std::snprintf(out, size, "ended the process with exit status %d", WEXITSTATUS(status));
    }
}

// A child has ended: its record is complete, or it is checked again past the
// step it ended in, or what it left is all there is.
void finish(Child& child, const char* uri, int status, unsigned timeout_s, const CheckInChild& check) {
    child.running = false;
    close(child.ended_fd);
    child.ended_fd = -1;
    // Whatever the child forked ends with it.
    kill(-child.pid, SIGKILL);
    if (WIFSIGNALED(status) && !child.timed_out) child.signal = WTERMSIG(status);
    if (child.board->finished != 0) {
        child.done = true;
        return;
    }
    if (child.board->inside != 0 && child.attempts < MAX_ATTEMPTS) {
        SkippedStep& skip = child.skips.emplace_back();
        skip.number = child.board->entered;
        how_it_ended(child, status, timeout_s, skip);
        close_files(child);
        if (start(child, uri, timeout_s, check)) return;
    }
    child.done = true;
    child.status = status;
    if (child.timed_out) {
        child.note = Child::Note::STOPPED;
    } else if (WIFSIGNALED(status)) {
        child.note = Child::Note::SIGNAL;
    } else if (child.records < 0) {
        child.note = Child::Note::NOT_STARTED;
    } else {
        child.note = Child::Note::EARLY;
    }
}

// Sleeps until a running child ends or the nearest time limit passes. `fds`
// has room for every child, so that nothing is allocated between forks.
void wait_for_children(const std::vector<Child>& children, std::vector<pollfd>& fds) {
    fds.clear();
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
    // Whatever a replay needs is allocated now, in an order that does not
    // depend on which child ends first.
    for (Child& child : children) child.skips.reserve(MAX_ATTEMPTS);
    std::vector<pollfd> fds;
    fds.reserve(children.size());
    std::size_t next_start = 0;
    std::size_t next_print = 0;
    unsigned running = 0;
    int failed = 0;
    if (jobs == 0) jobs = 1;
    Intake intake;

    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    struct sigaction before[3]{};
    constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) sigaction(STOP_SIGNALS[i], &stop, &before[i]);

    // Takes in the next child's output on the intake thread. Made once, here:
    // the main thread allocates nothing between forks, so every child starts
    // from the same heap whichever children ended before it.
    bool passed = false;
    const std::function<void()> print_next = [&] {
        const Child& child = children[next_print];
        std::FILE* records = reopen(child.records);
        std::FILE* out = reopen(child.out);
        passed = take_output(uris[next_print], records, out, {child.pid > 0, child.timed_out, child.signal});
        if (records != nullptr) std::fclose(records);
        if (out != nullptr) std::fclose(out);
        copy_to_stderr(child.err);
        print_note(child, uris[next_print], timeout_s);
        std::fflush(stderr);
    };

    while (next_print < uris.size()) {
        if (stop_signal != 0) {
            // The reports completed so far are printed; nothing keeps running.
            stop_all(children);
            break;
        }
        bool progress = false;
        // Finished children keep three open files until their turn to print
        // comes, so a slow child early on must not let the rest run far ahead.
        while (running < jobs && next_start < uris.size() && next_start < next_print + MAX_AHEAD) {
            Child& child = children[next_start];
            if (!start(child, uris[next_start], timeout_s, check)) {
                // Out of processes or files: wait for the running ones, and
                // give up only when none is left to wait for.
                if (running > 0) break;
                child.done = true;
                child.note = Child::Note::NOT_STARTED;
            } else {
                ++running;
            }
            ++next_start;
            progress = true;
        }

        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (children[i].running && children[i].pid == pid) {
                    finish(children[i], uris[i], status, timeout_s, check);
                    if (!children[i].running) --running;
                    progress = true;
                    break;
                }
            }
        }

        const Clock::time_point now = Clock::now();
        for (Child& child : children) {
            if (child.running && !child.timed_out && now >= child.deadline) {
                child.timed_out = true;
                kill(-child.pid, SIGKILL);
                kill(child.pid, SIGKILL);
            }
        }

        while (next_print < uris.size() && children[next_print].done) {
            Child& child = children[next_print];
            passed = false;
            intake.take(print_next);
            close_files(child);
            if (child.board != nullptr) munmap(child.board, sizeof(StepBoard));
            child.board = nullptr;
            if (!passed) ++failed;
            ++next_print;
            progress = true;
        }

        if (!progress) wait_for_children(children, fds);
    }
    for (int i = 0; i < 3; ++i) sigaction(STOP_SIGNALS[i], &before[i], nullptr);
    return failed;
}

int children_stopped_by() { return stop_signal; }

}  // namespace vetter
