#include "parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // The server of the URI's group that was asked to check it, or -1 when
    // this process forked the child itself.
    int server = -1;
    Clock::time_point deadline;
    bool running = false;
    bool done = false;
    bool timed_out = false;
    bool retry = false;  // to be started again: its server could not check it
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

// The first steps of every child: a process group of its own, so that
// whatever it forks ends with it, and an end with the process that forked it.
// False when that process has already ended.
bool leave_parent(pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

// The rest of a child's life: it checks the URI, writing what it hands over
// to the records file and its own output to the other two, and ends.
[[noreturn]] void check_here(const char* uri, int records_fd, int out_fd, int err_fd, StepBoard* board,
                             std::vector<SkippedStep> skips, const CheckInChild& check) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // Line buffering keeps what was printed when a plugin kills the child.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::FILE* records = fdopen(records_fd, "w");
    if (records == nullptr) _exit(1);
    check(uri, records, board, std::move(skips));
    if (std::fflush(records) == 0) board->finished = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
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
    bool start_served(std::size_t i);
    void open_server(std::size_t group);
    [[noreturn]] void serve(std::size_t group, int socket);
    void close_inherited(std::size_t group);
    bool make_files(Child& child);
    void mark_started(Child& child);
    void finish(std::size_t i, int status);
    void done(std::size_t i);
    void give_back(std::size_t i);
    bool start_retries();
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
    // The children of a server that ends before them become this process's,
    // to be reaped here instead of by init.
    if (n_groups > 0) prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Pool::~Pool() {
    if (boards_ != nullptr) munmap(boards_, sizeof(StepBoard) * children_.size());
}

bool Pool::make_files(Child& child) {
    child.records = anonymous_file();
    child.out = anonymous_file();
    child.err = anonymous_file();
    if (child.records < 0 || child.out < 0 || child.err < 0) {
        close_files(child);
        return false;
    }
    return true;
}

void Pool::mark_started(Child& child) {
    child.running = true;
    child.timed_out = false;
    child.signal = 0;
    ++child.attempts;
    child.deadline = Clock::now() + std::chrono::seconds(timeout_s_);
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
        if (server.state == Server::State::UNUSED && server.left > 1) open_server(g);
        if (server.state == Server::State::SERVING && start_served(i)) return true;
    }
    return start_here(i);
}

bool Pool::start_here(std::size_t i) {
    Child& child = children_[i];
    // Whatever the parent has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    int ended[2] = {-1, -1};
    if (!make_files(child)) return false;
    if (pipe(ended) != 0) {
        close_files(child);
        return false;
    }
    const pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
        if (!leave_parent(parent)) _exit(1);
        close(ended[0]);
        check_here(uris_[i], child.records, child.out, child.err, child.board, child.skips, check_);
    }
    close(ended[1]);
    if (child.pid < 0) {
        close(ended[0]);
        close_files(child);
        return false;
    }
    setpgid(child.pid, child.pid);
    child.server = -1;
    child.ended_fd = ended[0];
    // Polling the pipe alone, the parent would wake when the child's files
    // are closed and spin until the child can be reaped, which on one CPU
    // takes that CPU from the ending child.
    if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)); pidfd >= 0) {
        close(ended[0]);
        child.ended_fd = pidfd;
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
        close(pair[0]);
        close_inherited(group);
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

// A server keeps none of the files of other children and servers: an unnamed
// file would outlive its use, and a pipe would not close when its child ends.
void Pool::close_inherited(std::size_t group) {
    for (Child& child : children_) {
        close_files(child);
        if (child.ended_fd >= 0) close(child.ended_fd);
        child.ended_fd = -1;
        child.pid = -1;  // in this copy: the pids of this server's children
    }
    for (std::size_t g = 0; g < servers_.size(); ++g) {
        if (g == group) continue;
        close_files(servers_[g]);
    }
}

// The life of a server: it readies the group, then forks a child for each
// URI it is sent, reaps them and says how they ended, until this process
// closes its end and the last child has ended.
void Pool::serve(std::size_t group, int socket) {
    // Whatever readying the group printed would belong to no URI's report,
    // and a fresh child would print it again: a group that prints is not
    // served.
    const int quiet = anonymous_file();
    if (quiet < 0) _exit(1);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    close(quiet);
    const bool ready = ready_(group);
    std::fflush(stdout);
    std::fflush(stderr);
    struct stat printed {};
    if (!ready || fstat(STDOUT_FILENO, &printed) != 0 || printed.st_size != 0 || !single_threaded()) _exit(0);

    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &child_ended, &before);
    const int ended_fd = signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
    if (ended_fd < 0) _exit(1);
    const pid_t self = getpid();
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
            close(ended_fd);
            close(socket);
            check_here(uris_[i], files[0], files[1], files[2], children_[i].board,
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
    if (child.board->inside != 0 && child.attempts < MAX_ATTEMPTS) {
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

bool Pool::start_retries() {
    bool progress = false;
    for (std::size_t i = next_print_; i < next_start_ && retries_ > 0 && running_ < jobs_; ++i) {
        Child& child = children_[i];
        if (!child.retry) continue;
        if (launch(i)) {
            ++running_;
        } else if (running_ == 0) {
            child.note = Child::Note::NOT_STARTED;
            done(i);
        } else {
            break;
        }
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

void Pool::enforce_deadlines() {
    const Clock::time_point now = Clock::now();
    for (Child& child : children_) {
        if (!child.running || child.timed_out || now < child.deadline) continue;
        if (child.pid > 0) {
            child.timed_out = true;
            kill_group(child.pid);
        } else if (child.server >= 0) {
            // Its server never started it: readying the group hangs. Once
            // the server is reaped its URIs start again from here.
            const Server& server = servers_[child.server];
            kill_group(server.pid);
        }
    }
}

// Sleeps until a child or server ends, a server speaks, or the nearest time
// limit passes.
void Pool::wait() {
    fds_.clear();
    Clock::time_point nearest = Clock::time_point::max();
    for (const Child& child : children_) {
        if (!child.running) continue;
        if (child.server < 0) fds_.push_back({child.ended_fd, POLLIN, 0});
        if (!child.timed_out && child.deadline < nearest) nearest = child.deadline;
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
    int timeout_ms = 100;  // a killed child is reaped on the next round
    if (nearest != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 100));
    }
    poll(fds_.data(), fds_.size(), timeout_ms);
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
    constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) sigaction(STOP_SIGNALS[i], &stop, &before[i]);

    // Takes in the next child's output on the intake thread. Made once, here,
    // since the main thread allocates nothing between forks.
    bool passed = false;
    const std::function<void()> print_next = [&] {
        const Child& child = children_[next_print_];
        std::FILE* records = reopen(child.records);
        std::FILE* out = reopen(child.out);
        // Only a stop leaves a URI to print whose child is not done.
        const ChildEnd end{child.pid > 0, child.timed_out, child.signal,
                           child.done ? 0 : static_cast<int>(stop_signal)};
        passed = take_output(uris_[next_print_], records, out, end);
        if (records != nullptr) std::fclose(records);
        if (out != nullptr) std::fclose(out);
        copy_to_stderr(child.err);
        print_note(child, uris_[next_print_], timeout_s_);
        std::fflush(stderr);
    };

    while (next_print_ < uris_.size()) {
        if (stop_signal != 0) {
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
        while (retries_ == 0 && running_ < jobs_ && next_start_ < uris_.size() &&
               next_start_ < next_print_ + MAX_AHEAD) {
            if (!launch(next_start_)) {
                // Out of processes or files: wait for the running ones, and
                // give up only when none is left to wait for.
                if (running_ > 0) break;
                children_[next_start_].note = Child::Note::NOT_STARTED;
                done(next_start_);
            } else {
                ++running_;
            }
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
    return failed;
}

}  // namespace

int check_in_children(std::span<char* const> uris, std::span<const int> groups, unsigned jobs, unsigned timeout_s,
                      const ReadyGroup& ready, const CheckInChild& check, const TakeOutput& take_output) {
    Pool pool(uris, groups, jobs, timeout_s, ready, check);
    return pool.run(take_output);
}

int children_stopped_by() { return stop_signal; }

}  // namespace vetter
