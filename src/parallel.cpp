#include "parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fence.h"
#include "records.h"
#include "render.h"
#include "signal_name.h"

namespace vetter {
namespace {

// SIGINT, SIGTERM or SIGHUP to vetter: the run stops.
volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int sig) { stop_signal = sig; }

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The limit of open descriptors as the run was started with: this process
// raises its own, and its children go back to this one, the limit plugins
// meet in a host (code that closes every descriptor up to it, or hands them
// to select(), would meet a far larger one otherwise).
rlimit given_files{};
bool files_raised = false;

// How many times a URI is checked again past steps that ended its children.
constexpr unsigned MAX_ATTEMPTS = 16;

// The descriptors this process holds for a child it checks itself (three
// files and a pidfd), for one a server checks (the files) and for a server
// (a socket and a pidfd, and one more while it starts); and how many are
// left free for the libraries of this process.
constexpr unsigned HERE_FILES = 4;
constexpr unsigned SERVED_FILES = 3;
constexpr unsigned SERVER_FILES = 3;
constexpr std::size_t FD_RESERVE = 4;

// How many URIs past the next one to print may be started.
constexpr std::size_t MAX_AHEAD = 256;

// A child keeps its record file at this number or above, out of the way of
// plugin code that writes to, or replaces, the low descriptors it finds.
constexpr int RECORD_FD_FLOOR = 256;

// How often a child that could not be started for want of processes or
// memory, with none running to wait for, is tried again, and how long apart.
constexpr unsigned START_TRIES = 50;
constexpr int START_RETRY_MS = 100;

constexpr uint64_t NS_PER_S = 1'000'000'000U;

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
    // The server of the URI's group that was asked to check it, or -1 when
    // this process forked the child itself.
    int server = -1;
    uint64_t started_ns = 0;  // when it was started (or asked for)
    bool running = false;
    bool done = false;
    bool timed_out = false;
    bool overran = false;  // stopped for the time outside its steps: no step to blame
    bool retry = false;    // to be started again: its server could not check it
    int signal = 0;
    unsigned attempts = 0;
    std::vector<SkippedStep> skips;  // steps that ended earlier children
    // Our own line about how it ended, after its stderr; written out when
    // its turn to print comes, since text made here would allocate.
    enum class Note { NONE, STOPPED, SIGNAL, NOT_STARTED, EARLY } note = Note::NONE;
    int status = 0;
};

// A child that serves one group: it readied the group once and forks the
// children that check the group's URIs from itself, as this process asks.
// It reaps them and says how they ended.
struct Server {
    pid_t pid = -1;
    int socket = -1;    // this process's end of the pair both talk through
    int ended_fd = -1;  // its pidfd, or -1
    bool eof = false;   // it closed its end
    enum class State { UNUSED, SERVING, GONE } state = State::UNUSED;
    std::size_t left = 0;  // URIs of the group not yet done
};

// What this process asks a server: check one URI, skipping these steps; the
// child's record, standard output and standard error files come with it.
struct Command {
    uint32_t index;
    uint32_t skipped;
    SkippedStep skips[MAX_ATTEMPTS];
};

// A command with room for the three files, as sendmsg and recvmsg take them.
struct CommandMessage {
    Command command{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int[3]))] = {};
    iovec part{&command, sizeof command};
    msghdr header{};

    CommandMessage() {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    CommandMessage(const CommandMessage&) = delete;
    CommandMessage& operator=(const CommandMessage&) = delete;
};

// What a server says about the child that checks one URI.
struct Event {
    enum Kind : int32_t { STARTED, ENDED, NOT_STARTED } kind;
    uint32_t index;
    int32_t value;  // STARTED: its pid; ENDED: its wait status
};

void close_files(Child& child) {
    for (int* fd : {&child.records, &child.out, &child.err}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void close_files(Server& server) {
    for (int* fd : {&server.socket, &server.ended_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Kills a child and its process group, whatever the child forked into it.
void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// The folder of temporary files: TMPDIR, or the system's.
std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : P_tmpdir;
}

// A file without a name in the folder, open for reading and writing. The
// name a fallback needs is made in room given beforehand (template: the
// folder and "/vetter-XXXXXX"), with no allocation, so that the state later
// children are forked from stays as it was.
int anonymous_file(const char* dir, char* name_room, std::size_t room) {
    const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || name_room == nullptr) return fd;
    const int saved = errno;
    if (std::snprintf(name_room, room, "%s/vetter-XXXXXX", dir) >= static_cast<int>(room)) return -1;
    const int named = mkostemp(name_room, O_CLOEXEC);
    if (named >= 0) {
        unlink(name_room);
    } else if (errno == EINVAL || errno == EEXIST) {
        errno = saved;
    }
    return named;
}

// A stream on a child's file from its start, which takes the file over (with
// descriptors short, a copy might not be had, and the file is closed once
// read anyway); null when there is none.
std::FILE* reopen(int& fd) {
    if (fd < 0) return nullptr;
    lseek(fd, 0, SEEK_SET);
    std::FILE* stream = fdopen(fd, "r");
    if (stream != nullptr) fd = -1;
    return stream;
}

// The time limit a timed-out child ran past: one call's, or the whole check's.
unsigned limit_passed(const Child& child, unsigned timeout_s) {
    return child.overran ? whole_check_limit_s(timeout_s) : timeout_s;
}

void print_note(const Child& child, const char* uri, unsigned timeout_s) {
    const std::string shown = one_line(uri);
    switch (child.note) {
    case Child::Note::NONE: return;
    case Child::Note::STOPPED:
        std::fprintf(stderr, "Checking <%s> took longer than %u seconds and was stopped\n", shown.c_str(),
                     limit_passed(child, timeout_s));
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

void copy_to_stderr(int& fd) {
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
    // the thread is still starting could inherit a lock it holds. Where no
    // thread can be made, the jobs run on the calling thread: the reports
    // are the same, only the heap children are forked from differs.
    Intake() {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            return;
        }
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return waiting_; });
    }
    ~Intake() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // The thread's id, which children must not reach; 0 without one.
    pid_t tid() const { return tid_; }

    void take(const std::function<void()>& job) {
        if (!thread_.joinable()) {
            job();
            return;
        }
        std::unique_lock lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        tid_ = gettid();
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
    pid_t tid_ = 0;
    std::thread thread_;
};

// The first steps of every child: a process group of its own, so that
// whatever it forks ends with it, and an end with the process that forked it.
// False when that process has already ended.
bool leave_parent(pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // What stops the run is this process's to catch, not the child's: a
    // plugin that raises one of them ends its own process, as in a host.
    for (const int sig : STOP_SIGNALS) std::signal(sig, SIG_DFL);
    if (files_raised) setrlimit(RLIMIT_NOFILE, &given_files);
    return getppid() == parent;
}

// Closes every descriptor from 3 up but those kept (-1 for none): a child
// holds only the files it was given, never the report's or another child's.
void keep_only(int a, int b = -1) {
    int kept[2] = {a, b};
    std::sort(std::begin(kept), std::end(kept));
    unsigned next = 3;
    for (const int fd : kept) {
        if (fd < static_cast<int>(next)) continue;
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0U, 0);
}

// The rest of a child's life: it checks the URI, writing what it hands over
// to the records file and its own output to the other two, and ends. It
// keeps no other descriptor than `also` (-1 for none), and is fenced off
// from the processes of the run.
[[noreturn]] void check_here(const char* uri, int records_fd, int out_fd, int err_fd, int also, const Fenced& fenced,
                             StepBoard* board, std::vector<SkippedStep> skips, const CheckInChild& check) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    for (int* fd : {&records_fd, &also}) {
        if (*fd < 0) continue;
        if (const int high = fcntl(*fd, F_DUPFD, RECORD_FD_FLOOR); high >= 0) *fd = high;
    }
    keep_only(records_fd, also);
    fence_off(fenced);
    // Line buffering keeps what was printed when a plugin kills the child.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::FILE* records = fdopen(records_fd, "w");
    if (records == nullptr) _exit(1);
    check(uri, records, board, std::move(skips));
    const bool written = std::fflush(records) == 0 && std::ferror(records) == 0;
    if (written) {
        board->finished = 1;
    } else {
        board->lost = errno != 0 ? errno : EIO;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// Calls fd(n) for every descriptor this process holds, read from /proc
// with a buffer on the stack, since a server allocates nothing; false when
// they cannot be read.
template <class F>
bool each_descriptor(F&& fd) {
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[4096];
    long n = 0;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const int number = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
            if (number != dir) fd(number);
        }
    }
    close(dir);
    return n == 0;
}

// Whether this process holds no descriptor from 3 up but `own`.
bool holds_only(int own) {
    bool only = true;
    const bool read = each_descriptor([&](int fd) { only = only && (fd <= STDERR_FILENO || fd == own); });
    return read && only;
}

// How many descriptors this process holds (the standard three when that
// cannot be read).
std::size_t open_descriptors() {
    std::size_t n = 0;
    return each_descriptor([&](int) { ++n; }) ? n : 3;
}

// Whether the signal state a server relies on is as before a library's
// constructors ran: children that end are reported to it (SIGCHLD neither
// ignored nor set to reap them itself) and the same signals are blocked.
bool signals_as_before(const sigset_t& mask_before) {
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) != 0) return false;
    if (child.sa_handler != SIG_DFL || (child.sa_flags & SA_NOCLDWAIT) != 0) return false;
    sigset_t mask;
    sigemptyset(&mask);
    if (sigprocmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) != sigismember(&mask_before, sig)) return false;
    }
    return true;
}

// Whether this process runs one thread: a fork copies only the calling one,
// and not the locks another may hold.
bool single_threaded() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* threads = std::strstr(text, "\nThreads:");
    return threads != nullptr && std::strtol(threads + 9, nullptr, 10) == 1;
}

void send_event(int socket, Event::Kind kind, uint32_t index, int32_t value) {
    const Event event{kind, index, value};
    while (send(socket, &event, sizeof event, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// How a child that did not finish its record ended, as the host words it.
void how_it_ended(const Child& child, int status, unsigned timeout_s, SkippedStep& step) {
    char* out = step.how;
    const std::size_t size = sizeof step.how;
    if (child.timed_out) {
        std::snprintf(out, size, "was stopped after %u second%s", timeout_s, timeout_s == 1 ? "" : "s");
    } else if (const uint32_t breach = child.board->breach; breach != 0 && WIFSIGNALED(status)) {
        std::snprintf(out, size, "%s", fence_breach_text(breach - 1));
    } else if (child.board->exited != 0) {
        std::snprintf(out, size, "called exit()");
    } else if (WIFSIGNALED(status)) {
        const char* abbrev = sigabbrev_np(WTERMSIG(status));
        std::snprintf(out, size, "crashed with SIG%s", abbrev != nullptr ? abbrev : "NAL");
    } else {
        std::snprintf(out, size, "ended the process with exit status %d", WEXITSTATUS(status));
    }
}

// The children of one run. The main thread allocates nothing between forks:
// every child starts from the same heap whichever children ended before it.
class Pool {
public:
    Pool(std::span<char* const> uris, std::span<const int> groups, unsigned jobs, unsigned timeout_s,
         const ReadyGroup& ready, const CheckInChild& check);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int run(const TakeOutput& take_output);

private:
    bool launch(std::size_t i);
    bool start_here(std::size_t i);
    bool room_for(unsigned more) const;
    bool no_room();
    bool start_served(std::size_t i);
    void open_server(std::size_t group);
    [[noreturn]] void serve(std::size_t group, int socket);
    void forget_others();
    bool make_files(Child& child);
    void mark_started(Child& child);
    void finish(std::size_t i, int status);
    void done(std::size_t i);
    void give_back(std::size_t i);
    bool start_retries();
    void start_failed();
    bool reap();
    bool take_events(std::size_t group);
    void server_ended(std::size_t group);
    void enforce_deadlines();
    void wait();
    void stop_all();
    void end_servers();

    std::span<char* const> uris_;
    std::span<const int> groups_;
    unsigned jobs_;
    unsigned timeout_s_;
    const ReadyGroup& ready_;
    const CheckInChild& check_;
    std::vector<Child> children_;
    std::vector<Server> servers_;
    std::vector<pollfd> fds_;
    StepBoard* boards_ = nullptr;  // one per URI, shared with every child
    std::size_t next_start_ = 0;
    std::size_t next_print_ = 0;
    std::size_t retries_ = 0;  // children with retry set
    unsigned running_ = 0;
    std::size_t ahead_ = MAX_AHEAD;  // fewer when descriptors run out
    Fenced fenced_;                  // what every child is fenced off from
    bool pidfds_ = false;            // the kernel makes pidfds: children are waited for through them
    std::size_t fds_at_start_ = 0;   // descriptors open before the first child
    std::size_t fd_limit_ = 0;
    std::string tmpdir_;
    std::vector<char> name_room_;  // for the name of a temporary file, made once
    // What the last child that could not be started lacked, and its errno.
    enum class Failure {
        FILE,
        DESCRIPTOR,
        PROCESS,
        RECORD
    } start_what_ = Failure::PROCESS,
      fatal_what_ = Failure::PROCESS;
    int start_error_ = 0;
    unsigned start_tries_ = 0;  // in a row, with none running
    int fatal_ = 0;             // errno of a limit of the machine that ends the run
};

Pool::Pool(std::span<char* const> uris, std::span<const int> groups, unsigned jobs, unsigned timeout_s,
           const ReadyGroup& ready, const CheckInChild& check)
    : uris_(uris),
      groups_(groups),
      jobs_(jobs == 0 ? 1 : jobs),
      timeout_s_(timeout_s),
      ready_(ready),
      check_(check),
      children_(uris.size()) {
    // Whatever a replay needs is allocated now, in an order that does not
    // depend on which child ends first.
    for (Child& child : children_) child.skips.reserve(MAX_ATTEMPTS);
    std::size_t n_groups = 0;
    for (const int g : groups_) n_groups = std::max(n_groups, static_cast<std::size_t>(g + 1));
    servers_.resize(n_groups);
    for (const int g : groups_) {
        if (g >= 0) ++servers_[g].left;
    }
    fds_.reserve(children_.size() + servers_.size());
    if (!children_.empty()) {
        void* shared = mmap(nullptr, sizeof(StepBoard) * children_.size(), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) boards_ = static_cast<StepBoard*>(shared);
    }
    if (boards_ != nullptr) {
        for (std::size_t i = 0; i < children_.size(); ++i) children_[i].board = &boards_[i];
    }
    // Whatever a child leaves behind (a server's children that outlive it,
    // a daemon a plugin started) becomes this process's, to be reaped and,
    // at the end, stopped here instead of by init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    tmpdir_ = temporary_folder();
    if (const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)); self >= 0) {
        pidfds_ = true;
        close(self);
    }
    name_room_.resize(tmpdir_.size() + 32);
    // Children hold three files each, and more wait their turn to print:
    // the soft limit is raised as far as this process may.
    if (getrlimit(RLIMIT_NOFILE, &given_files) == 0 && given_files.rlim_cur < given_files.rlim_max) {
        rlimit raised = given_files;
        raised.rlim_cur = given_files.rlim_max;
        files_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    rlimit files{};
    fd_limit_ = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<std::size_t>(files.rlim_cur)
                    : SIZE_MAX / 2;
    fds_at_start_ = open_descriptors();
}

Pool::~Pool() {
    if (boards_ != nullptr) munmap(boards_, sizeof(StepBoard) * children_.size());
}

bool Pool::make_files(Child& child) {
    for (int* fd : {&child.records, &child.out, &child.err}) {
        *fd = anonymous_file(tmpdir_.c_str(), name_room_.data(), name_room_.size());
        if (*fd >= 0) continue;
        start_error_ = errno;
        start_what_ = Failure::FILE;
        close_files(child);
        return false;
    }
    return true;
}

void Pool::mark_started(Child& child) {
    child.running = true;
    child.timed_out = false;
    child.signal = 0;
    child.overran = false;
    ++child.attempts;
    child.started_ns = monotonic_ns();
}

// Starts a child for the URI, through its group's server where there is
// one; false when none could be started now (no file descriptors or
// processes left), to be tried again later.
bool Pool::launch(std::size_t i) {
    Child& child = children_[i];
    if (child.board == nullptr) return false;
    *child.board = StepBoard{};
    const bool here_only = child.retry;
    if (const int g = groups_[i]; g >= 0 && !here_only) {
        Server& server = servers_[g];
        // A server pays for itself from the second URI on.
        if (server.state == Server::State::UNUSED && server.left > 1 && room_for(SERVER_FILES + SERVED_FILES)) {
            open_server(g);
        }
        if (server.state == Server::State::SERVING) {
            if (!room_for(SERVED_FILES)) return no_room();
            if (start_served(i)) return true;
        }
    }
    if (!room_for(HERE_FILES)) return no_room();
    return start_here(i);
}

// Whether this process can open `more` descriptors and still leave the
// libraries it runs (the sanitizers, lilv, the C library) room for theirs.
bool Pool::room_for(unsigned more) const {
    std::size_t held = fds_at_start_;
    for (const Child& child : children_) {
        for (const int fd : {child.records, child.out, child.err, child.ended_fd}) held += fd >= 0 ? 1 : 0;
    }
    for (const Server& server : servers_) held += (server.socket >= 0 ? 1 : 0) + (server.ended_fd >= 0 ? 1 : 0);
    return held + more + FD_RESERVE <= fd_limit_;
}

bool Pool::no_room() {
    start_error_ = EMFILE;
    start_what_ = Failure::DESCRIPTOR;
    return false;
}

bool Pool::start_here(std::size_t i) {
    Child& child = children_[i];
    // Whatever the parent has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    int ended[2] = {-1, -1};
    if (!make_files(child)) return false;
    // Where the kernel has pidfds the child holds no pipe: plugin code that
    // writes to the descriptors it finds has nothing of ours to write to.
    if (!pidfds_ && pipe(ended) != 0) {
        start_error_ = errno;
        start_what_ = Failure::DESCRIPTOR;
        close_files(child);
        return false;
    }
    const pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
        if (!leave_parent(parent)) _exit(1);
        check_here(uris_[i], child.records, child.out, child.err, ended[1], fenced_, child.board, child.skips, check_);
    }
    if (child.pid < 0) {
        start_error_ = errno;
        start_what_ = Failure::PROCESS;
    }
    if (ended[1] >= 0) close(ended[1]);
    if (child.pid < 0) {
        if (ended[0] >= 0) close(ended[0]);
        close_files(child);
        return false;
    }
    setpgid(child.pid, child.pid);
    child.server = -1;
    child.ended_fd = ended[0];
    // Polling the pipe alone, the parent would wake when the child's files
    // are closed and spin until the child can be reaped, which on one CPU
    // takes that CPU from the ending child.
    if (pidfds_) child.ended_fd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    if (child.ended_fd < 0) {
        // Without it the child cannot be waited for but by polling.
        const int error = errno;
        kill_group(child.pid);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
        start_error_ = error;
        start_what_ = Failure::DESCRIPTOR;
        close_files(child);
        return false;
    }
    mark_started(child);
    return true;
}

// Asks the group's server to fork the URI's child; its pid comes later.
bool Pool::start_served(std::size_t i) {
    Child& child = children_[i];
    const int g = groups_[i];
    Server& server = servers_[g];
    if (server.socket < 0 || !make_files(child)) return false;
    CommandMessage message;
    Command& command = message.command;
    command.index = static_cast<uint32_t>(i);
    command.skipped = static_cast<uint32_t>(std::min<std::size_t>(child.skips.size(), MAX_ATTEMPTS));
    std::copy_n(child.skips.begin(), command.skipped, command.skips);
    const int files[3] = {child.records, child.out, child.err};
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof files);
    std::memcpy(CMSG_DATA(rights), files, sizeof files);
    // Never waits: a server that cannot take the request now is passed over.
    if (sendmsg(server.socket, &message.header, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof command)) {
        close_files(child);
        return false;
    }
    child.pid = -1;
    child.server = g;
    mark_started(child);
    return true;
}

void Pool::open_server(std::size_t group) {
    Server& server = servers_[group];
    server.state = Server::State::GONE;  // unless it starts
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!leave_parent(parent)) _exit(1);
        forget_others();
        keep_only(pair[1]);
        fence_off(fenced_);
        serve(group, pair[1]);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return;
    }
    setpgid(pid, pid);
    server.pid = pid;
    server.socket = pair[0];
    server.eof = false;
    server.ended_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    server.state = Server::State::SERVING;
}

// A server keeps none of the files of other children and servers (they are
// closed as it starts): an unnamed file would outlive its use, and a pipe
// would not close when its child ends. In its copy of the tables, the pids
// are those of its own children.
void Pool::forget_others() {
    for (Child& child : children_) {
        child.records = child.out = child.err = child.ended_fd = -1;
        child.pid = -1;
    }
    for (Server& server : servers_) server.socket = server.ended_fd = -1;
}

// The life of a server: it readies the group, then forks a child for each
// URI it is sent, reaps them and says how they ended, until this process
// closes its end and the last child has ended.
void Pool::serve(std::size_t group, int socket) {
    // Whatever readying the group printed would belong to no URI's report,
    // and a fresh child would print it again: a group that prints is not
    // served.
    const int quiet = anonymous_file(tmpdir_.c_str(), name_room_.data(), name_room_.size());
    if (quiet < 0) _exit(1);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    close(quiet);
    sigset_t mask_before;
    sigemptyset(&mask_before);
    sigprocmask(SIG_BLOCK, nullptr, &mask_before);
    const bool ready = ready_(group);
    std::fflush(stdout);
    std::fflush(stderr);
    // A library whose constructors changed what the children would inherit
    // (threads, the signal state, open descriptors) is loaded by each child
    // instead, where it changes only that child, as with no server.
    struct stat printed {};
    if (!ready || fstat(STDOUT_FILENO, &printed) != 0 || printed.st_size != 0 || !single_threaded() ||
        !signals_as_before(mask_before) || !holds_only(socket)) {
        _exit(0);
    }

    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &child_ended, &before);
    const int ended_fd = signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
    if (ended_fd < 0) _exit(1);
    const pid_t self = getpid();
    Fenced fenced = fenced_;
    fenced.add_id(self);
    fenced.add_group(self);
    unsigned live = 0;
    bool open = true;
    while (open || live > 0) {
        pollfd fds[2] = {{ended_fd, POLLIN, 0}, {socket, static_cast<short>(open ? POLLIN : 0), 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) _exit(1);
        signalfd_siginfo info;
        while (read(ended_fd, &info, sizeof info) > 0) {
        }
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (std::size_t i = 0; i < children_.size(); ++i) {
                if (children_[i].pid != pid) continue;
                children_[i].pid = -1;
                // Whatever the child forked ends with it.
                kill(-pid, SIGKILL);
                send_event(socket, Event::ENDED, static_cast<uint32_t>(i), status);
                --live;
                break;
            }
        }
        if (!open || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        CommandMessage message;
        const Command& command = message.command;
        int files[3] = {-1, -1, -1};
        const ssize_t n = recvmsg(socket, &message.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            open = false;
            continue;
        }
        const cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
        if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS && rights->cmsg_len == CMSG_LEN(sizeof files)) {
            std::memcpy(files, CMSG_DATA(rights), sizeof files);
        }
        const std::size_t i = command.index;
        const bool whole = n == static_cast<ssize_t>(sizeof command) && i < children_.size() && files[2] >= 0 &&
                           command.skipped <= MAX_ATTEMPTS;
        const pid_t child = whole ? fork() : -1;
        if (child == 0) {
            if (!leave_parent(self)) _exit(1);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            check_here(uris_[i], files[0], files[1], files[2], -1, fenced, children_[i].board,
                       std::vector<SkippedStep>(command.skips, command.skips + command.skipped), check_);
        }
        for (const int fd : files) {
            if (fd >= 0) close(fd);
        }
        if (!whole) continue;
        if (child < 0) {
            send_event(socket, Event::NOT_STARTED, static_cast<uint32_t>(i), 0);
            continue;
        }
        setpgid(child, child);
        children_[i].pid = child;
        ++live;
        send_event(socket, Event::STARTED, static_cast<uint32_t>(i), child);
    }
    _exit(0);
}

void Pool::done(std::size_t i) {
    children_[i].done = true;
    if (const int g = groups_[i]; g >= 0 && --servers_[g].left == 0 && servers_[g].socket >= 0) {
        // Nothing more to ask: the server ends once it has seen this.
        close(servers_[g].socket);
        servers_[g].socket = -1;
    }
}

// A child has ended: its record is complete, or it is checked again past the
// step it ended in, or what it left is all there is.
void Pool::finish(std::size_t i, int status) {
    Child& child = children_[i];
    child.running = false;
    --running_;
    if (child.ended_fd >= 0) close(child.ended_fd);
    child.ended_fd = -1;
    // Whatever the child forked ends with it (a server sees to its own).
    if (child.server < 0) kill(-child.pid, SIGKILL);
    if (WIFSIGNALED(status) && !child.timed_out) child.signal = WTERMSIG(status);
    if (child.board->finished != 0) {
        done(i);
        return;
    }
    if (const int lost = child.board->lost;
        child.board->finished == 0 && (lost == ENOSPC || lost == EDQUOT) && !WIFSIGNALED(status)) {
        // The record could not be written (a full temporary folder): no
        // other child would do better. The run ends, and this URI is one
        // of those it did not check.
        fatal_ = lost;
        fatal_what_ = Failure::RECORD;
        return;
    }
    if (child.board->inside != 0 && !child.overran && child.attempts < MAX_ATTEMPTS) {
        SkippedStep& skip = child.skips.emplace_back();
        skip.number = child.board->entered;
        how_it_ended(child, status, timeout_s_, skip);
        close_files(child);
        if (launch(i)) {
            ++running_;
            return;
        }
    }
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
    done(i);
}

// A child its server could not check: started again from here, as if this
// attempt had not been made.
void Pool::give_back(std::size_t i) {
    Child& child = children_[i];
    if (child.pid > 0) {
        kill_group(child.pid);
    }
    child.running = false;
    --running_;
    close_files(child);
    child.pid = -1;
    child.server = -1;
    --child.attempts;
    child.retry = true;
    ++retries_;
}

// A child could not be started (out of descriptors, processes or memory).
// While others run, fewer run at a time and it is tried again once one has
// ended; with none to wait for, a shortage that may pass is waited out a
// little, and anything else ends the run.
void Pool::start_failed() {
    if (running_ > 0) {
        jobs_ = std::max(1U, running_);
        ahead_ = std::max<std::size_t>(1, next_start_ - next_print_);
        return;
    }
    // Children that finished keep their files until printed, which happens next.
    if (next_print_ < next_start_ && children_[next_print_].done) return;
    const bool passing = start_error_ == EAGAIN || start_error_ == ENOMEM || start_error_ == EINTR;
    if (passing && ++start_tries_ < START_TRIES) {
        poll(nullptr, 0, START_RETRY_MS);
        return;
    }
    fatal_ = start_error_ != 0 ? start_error_ : EAGAIN;
    fatal_what_ = start_what_;
}

bool Pool::start_retries() {
    bool progress = false;
    for (std::size_t i = next_print_; i < next_start_ && retries_ > 0 && running_ < jobs_; ++i) {
        Child& child = children_[i];
        if (!child.retry) continue;
        if (!launch(i)) {
            start_failed();
            break;
        }
        start_tries_ = 0;
        ++running_;
        child.retry = false;
        --retries_;
        progress = true;
    }
    return progress;
}

// Reaps the children and servers that ended; others (the children of a
// server that ended before them) are reaped and forgotten.
bool Pool::reap() {
    bool progress = false;
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        progress = true;
        bool found = false;
        for (std::size_t i = 0; i < children_.size() && !found; ++i) {
            if (children_[i].running && children_[i].server < 0 && children_[i].pid == pid) {
                finish(i, status);
                found = true;
            }
        }
        for (std::size_t g = 0; g < servers_.size() && !found; ++g) {
            if (servers_[g].state == Server::State::SERVING && servers_[g].pid == pid) {
                server_ended(g);
                found = true;
            }
        }
    }
    return progress;
}

// Takes in what a server said; true when there was something.
bool Pool::take_events(std::size_t group) {
    Server& server = servers_[group];
    bool progress = false;
    while (server.socket >= 0 && !server.eof) {
        Event event{};
        const ssize_t n = recv(server.socket, &event, sizeof event, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            server.eof = true;
            break;
        }
        progress = true;
        if (n != static_cast<ssize_t>(sizeof event) || event.index >= children_.size()) continue;
        const std::size_t i = event.index;
        Child& child = children_[i];
        if (!child.running || child.server != static_cast<int>(group)) continue;
        switch (event.kind) {
        case Event::STARTED: child.pid = event.value; break;
        case Event::ENDED: finish(i, event.value); break;
        case Event::NOT_STARTED: give_back(i); break;
        }
    }
    return progress;
}

// A server has ended: whatever it had not yet said it checked is checked
// again in children of this process, and so are its group's later URIs.
void Pool::server_ended(std::size_t group) {
    take_events(group);
    Server& server = servers_[group];
    server.state = Server::State::GONE;
    kill(-server.pid, SIGKILL);
    close_files(server);
    for (std::size_t i = 0; i < children_.size(); ++i) {
        if (children_[i].running && children_[i].server == static_cast<int>(group)) give_back(i);
    }
}

// The time limit is for each call into plugin code, which the child marks
// on its board as it enters one: the step running too long is the one
// blamed. Time outside the steps is our own code's, and only when it runs
// far past any limit is the check stopped as a whole, blaming no step.
void Pool::enforce_deadlines() {
    const uint64_t now = monotonic_ns();
    const uint64_t limit = uint64_t{timeout_s_} * NS_PER_S;
    for (Child& child : children_) {
        if (!child.running || child.timed_out) continue;
        if (child.pid <= 0) {
            // Its server never started it: readying the group hangs. Once
            // the server is reaped its URIs start again from here.
            if (child.server >= 0 && now - child.started_ns > limit) kill_group(servers_[child.server].pid);
            continue;
        }
        switch (judge_time(*child.board, child.started_ns, now, timeout_s_).verdict) {
        case TimeVerdict::IN_TIME: continue;
        case TimeVerdict::STEP_TOO_LONG: break;
        case TimeVerdict::CHECK_TOO_LONG: child.overran = true; break;
        }
        child.timed_out = true;
        kill_group(child.pid);
    }
}

// Sleeps until a child or server ends, a server speaks, or the nearest time
// limit passes.
void Pool::wait() {
    fds_.clear();
    const uint64_t now = monotonic_ns();
    uint64_t nearest = UINT64_MAX;
    for (const Child& child : children_) {
        if (!child.running) continue;
        if (child.server < 0) fds_.push_back({child.ended_fd, POLLIN, 0});
        if (child.pid > 0 && !child.timed_out) {
            nearest = std::min(nearest, judge_time(*child.board, child.started_ns, now, timeout_s_).left_ns);
        }
    }
    for (const Server& server : servers_) {
        if (server.state != Server::State::SERVING) continue;
        if (server.socket >= 0 && !server.eof) {
            fds_.push_back({server.socket, POLLIN, 0});
        } else if (server.ended_fd >= 0) {
            fds_.push_back({server.ended_fd, POLLIN, 0});
        }
    }
    if (fds_.empty()) return;
    // A killed child is reaped on the next round. Steps start and end
    // without a word: the nearest limit is the one known now.
    poll(fds_.data(), fds_.size(), static_cast<int>(std::min<uint64_t>(nearest / 1'000'000 + 1, 100)));
}

// Stops every running child and server and whatever they forked, and reaps
// them.
void Pool::stop_all() {
    for (Child& child : children_) {
        if (!child.running) continue;
        if (child.pid > 0) {
            kill_group(child.pid);
        }
        if (child.server < 0) waitpid(child.pid, nullptr, 0);
    }
    end_servers();
    for (Child& child : children_) {
        if (!child.running) continue;
        // A server's child: this process's once its server has ended, unless
        // the server reaped it first.
        if (child.server >= 0 && child.pid > 0) waitpid(child.pid, nullptr, 0);
        child.running = false;
        if (child.ended_fd >= 0) close(child.ended_fd);
        child.ended_fd = -1;
        close_files(child);
    }
    running_ = 0;
}

void Pool::end_servers() {
    for (Server& server : servers_) {
        if (server.state != Server::State::SERVING) continue;
        kill_group(server.pid);
        waitpid(server.pid, nullptr, 0);
        server.state = Server::State::GONE;
        close_files(server);
    }
}

int Pool::run(const TakeOutput& take_output) {
    int failed = 0;
    Intake intake;

    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    struct sigaction before[3]{};
    for (int i = 0; i < 3; ++i) sigaction(STOP_SIGNALS[i], &stop, &before[i]);

    // Takes in the next child's output on the intake thread. Made once, here,
    // since the main thread allocates nothing between forks.
    bool passed = false;
    const std::function<void()> print_next = [&] {
        Child& child = children_[next_print_];
        std::FILE* records = reopen(child.records);
        std::FILE* out = reopen(child.out);
        // Only a stop leaves a URI to print whose child is not done.
        const ChildEnd end{child.pid > 0,
                           child.timed_out,
                           child.signal,
                           child.done ? 0 : (stop_signal != 0 ? static_cast<int>(stop_signal) : -1),
                           limit_passed(child, timeout_s_),
                           child.board->entered > 0 ? child.board->step : nullptr,
                           child.board->inside != 0};
        passed = take_output(uris_[next_print_], records, out, end);
        if (records != nullptr) std::fclose(records);
        if (out != nullptr) std::fclose(out);
        copy_to_stderr(child.err);
        print_note(child, uris_[next_print_], timeout_s_);
        std::fflush(stderr);
    };

    // No child may signal, trace or reach into this process or the thread
    // that takes in their records, nor signal their process group.
    fenced_.add_id(getpid());
    if (intake.tid() != 0) fenced_.add_id(intake.tid());
    fenced_.add_group(getpgrp());

    while (next_print_ < uris_.size()) {
        if (stop_signal != 0 || fatal_ != 0) {
            // Nothing keeps running, and every URI left is still reported,
            // in order: those done as their children left them, the others
            // as not checked.
            stop_all();
            for (; next_print_ < uris_.size(); ++next_print_) {
                passed = false;
                intake.take(print_next);
                close_files(children_[next_print_]);
                if (!passed) ++failed;
            }
            break;
        }
        bool progress = retries_ > 0 && start_retries();
        // Finished children keep three open files until their turn to print
        // comes, so a slow child early on must not let the rest run far ahead.
        while (retries_ == 0 && running_ < jobs_ && next_start_ < uris_.size() && next_start_ < next_print_ + ahead_) {
            if (!launch(next_start_)) {
                start_failed();
                break;
            }
            start_tries_ = 0;
            ++running_;
            ++next_start_;
            progress = true;
        }

        progress = reap() || progress;
        for (std::size_t g = 0; g < servers_.size(); ++g) progress = take_events(g) || progress;
        enforce_deadlines();

        while (next_print_ < uris_.size() && children_[next_print_].done) {
            Child& child = children_[next_print_];
            passed = false;
            intake.take(print_next);
            close_files(child);
            if (!passed) ++failed;
            ++next_print_;
            progress = true;
        }

        if (!progress) wait();
    }
    end_servers();
    for (int i = 0; i < 3; ++i) sigaction(STOP_SIGNALS[i], &before[i], nullptr);
    if (fatal_ == 0) return failed;
    if (fatal_what_ == Failure::FILE && (fatal_ == EMFILE || fatal_ == ENFILE)) fatal_what_ = Failure::DESCRIPTOR;
    switch (fatal_what_) {
    case Failure::DESCRIPTOR:
        std::fprintf(stderr, "Unable to open the files of a check: %s\n", std::strerror(fatal_));
        break;
    case Failure::FILE:
        std::fprintf(stderr, "Unable to make a temporary file in `%s': %s\n", tmpdir_.c_str(), std::strerror(fatal_));
        break;
    case Failure::RECORD:
        std::fprintf(stderr, "Unable to write the results of a check to a file in `%s': %s\n", tmpdir_.c_str(),
                     std::strerror(fatal_));
        break;
    case Failure::PROCESS:
        std::fprintf(stderr, "Unable to start a process for the checks: %s\n", std::strerror(fatal_));
        break;
    }
    return -1;
}

}  // namespace

TimeJudgement judge_time(const StepBoard& board, uint64_t started_ns, uint64_t now_ns, unsigned timeout_s) {
    const uint64_t limit = uint64_t{timeout_s} * NS_PER_S;
    const uint64_t outside_limit = uint64_t{whole_check_limit_s(timeout_s)} * NS_PER_S;
    const bool inside = __atomic_load_n(&board.inside, __ATOMIC_ACQUIRE) != 0;
    const uint64_t began = __atomic_load_n(&board.began_ns, __ATOMIC_ACQUIRE);
    const uint64_t in_steps = __atomic_load_n(&board.inside_ns, __ATOMIC_ACQUIRE);
    const auto since = [now_ns](uint64_t t) { return now_ns > t ? now_ns - t : 0; };
    const uint64_t in_step = inside ? since(began) : 0;
    if (inside && in_step > limit) return {TimeVerdict::STEP_TOO_LONG, 0};
    const uint64_t elapsed = since(started_ns);
    const uint64_t outside = elapsed > in_steps + in_step ? elapsed - in_steps - in_step : 0;
    if (outside > outside_limit) return {TimeVerdict::CHECK_TOO_LONG, 0};
    const uint64_t outside_left = outside_limit - outside;
    return {TimeVerdict::IN_TIME, inside ? std::min(limit - in_step, outside_left) : outside_left};
}

int check_in_children(std::span<char* const> uris, std::span<const int> groups, unsigned jobs, unsigned timeout_s,
                      const ReadyGroup& ready, const CheckInChild& check, const TakeOutput& take_output) {
    Pool pool(uris, groups, jobs, timeout_s, ready, check);
    return pool.run(take_output);
}

int children_stopped_by() { return stop_signal; }

void end_leftover_processes() {
    // Each round kills the processes left directly below this one; what they
    // had started comes below this one in turn, for the next round.
    for (;;) {
        bool any = false;
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return;
        while (const dirent* task = readdir(tasks)) {
            if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
            const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
            std::FILE* list = std::fopen(path.c_str(), "re");
            if (list == nullptr) continue;
            int pid = 0;
            while (std::fscanf(list, "%d", &pid) == 1) {
                kill_group(pid);
                waitpid(pid, nullptr, 0);
                any = true;
            }
            std::fclose(list);
        }
        closedir(tasks);
        if (!any) return;
    }
}

}  // namespace vetter
