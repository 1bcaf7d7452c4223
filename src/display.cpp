#include "display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace vetter {
namespace {

constexpr int START_TIMEOUT_MS = 10000;
constexpr auto STOP_WAIT = std::chrono::milliseconds(2000);

// Waits for a process for at most the time given and kills it if it still
// runs then; whether it ended by itself.
bool ended_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || r < 0) return true;  // gone, or reaped by someone else
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Whether an X server answers at DISPLAY. Asked in a process of its own, so
// that this one, from which the children are forked, never uses Xlib.
bool x_server_answers() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(XOpenDisplay(nullptr) != nullptr ? 0 : 1);
    int status = 0;
    if (!ended_within(pid, std::chrono::milliseconds(START_TIMEOUT_MS), &status)) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Xvfb's path on PATH, or nothing.
std::string find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) dir.push_back('.');
        std::string file = dir + "/Xvfb";
        if (access(file.c_str(), X_OK) == 0) return file;
    }
    return {};
}

// The display number Xvfb writes once it listens, or -1.
int read_display_number(int fd) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        char buf[16];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        text.append(buf, static_cast<std::size_t>(n));
    }
    int number = 0;
    for (const char c : text) {
        if (c == '\n') break;
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

std::string UiDisplay::open() {
    if (x_server_answers()) return {};
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) return "no X server is reachable and Xvfb is not installed";
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return "no X server is reachable and Xvfb could not be started";
    const std::string fd_text = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that a terminal's Ctrl-C reaches vetter,
        // which stops it; and it ends with vetter should vetter be killed.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        fcntl(fds[1], F_SETFD, 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
        }
        // -noreset: an X server resets when its last client leaves, and
        // refuses connections meanwhile; children come and go all the run.
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "no X server is reachable and Xvfb could not be started";
    }
    xvfb_ = pid;
    const int number = read_display_number(fds[0]);
    close(fds[0]);
    if (number < 0) {
        stop();
        return "no X server is reachable and Xvfb did not start";
    }
    std::string name(1, ':');
    name += std::to_string(number);
    setenv("DISPLAY", name.c_str(), 1);
    return {};
}

void UiDisplay::stop() {
    if (xvfb_ <= 0) return;
    const pid_t pid = xvfb_;
    xvfb_ = -1;
    kill(pid, SIGTERM);
    int status = 0;
    ended_within(pid, STOP_WAIT, &status);
}

}  // namespace vetter
